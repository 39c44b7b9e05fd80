// A short tour of the library: each subsystem shows a few of its classes at
// work and prints what happened.

#include <cstdio>
#include <exception>

#include "Tour.h"

int main() {
    try {
        TourRuntime();
        TourSynchronisation();
        TourExecution();
        TourFileSystem();
        TourValues();
    } catch (const std::exception& e) {
        std::printf("tour failed: %s\n", e.what());
        return 1;
    }
    std::printf("tour finished\n");
    return 0;
}
