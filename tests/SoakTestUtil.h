// Helpers for the soak tests: their length, their bound, the figures they
// print, and threads run together under that bound.
//
// QUARNAPR_SOAK_SCALE multiplies every count (1, the full length, when it is
// not set); the test command runs the soak with a small factor.
#ifndef QUARNAPRWRAPPER_TESTS_SOAKTESTUTIL_H
#define QUARNAPRWRAPPER_TESTS_SOAKTESTUTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace soaktest {

inline double Scale() {
    const char* pszScale = std::getenv("QUARNAPR_SOAK_SCALE");
    const double dScale = pszScale != nullptr ? std::strtod(pszScale, nullptr) : 1.0;
    return dScale > 0 ? dScale : 1.0;
}

// nFull at the chosen length, at least nLeast.
inline long Scaled(long nFull, long nLeast = 1) {
    return std::max(nLeast, static_cast<long>(static_cast<double>(nFull) * Scale()));
}

// How long one soak may take before it is failed: generous, for sanitizer
// builds on small, busy machines.
inline std::chrono::seconds Bound() {
    return std::chrono::seconds(std::max(120L, static_cast<long>(1500 * Scale())));
}

// Prints one figure of the run and records it with the test's results.
inline void Figure(const std::string& name, double dValue, const char* pszUnit) {
    std::printf("[ figure   ] %s: %.0f %s\n", name.c_str(), dValue, pszUnit);
    std::fflush(stdout);
    ::testing::Test::RecordProperty(name, std::to_string(static_cast<long long>(dValue)) + " " + pszUnit);
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs the bodies on threads of their own and waits until all have ended,
// at most Bound(). Past it the test fails, release() runs to free whatever
// the bodies wait on, and they get a minute more; bodies that still do not
// end abort the run, so that a hang fails instead of blocking.
inline void RunTogether(const std::vector<std::function<void()>>& bodies, const std::function<void()>& release) {
    std::mutex mutex;
    std::condition_variable ended;
    size_t nEnded = 0;
    std::vector<std::thread> threads;
    for (const auto& body : bodies) {
        threads.emplace_back([&, body] {
            body();
            std::lock_guard<std::mutex> lock(mutex);
            ++nEnded;
            ended.notify_all();
        });
    }
    {
        std::unique_lock<std::mutex> lock(mutex);
        const auto allEnded = [&] { return nEnded == bodies.size(); };
        if (!ended.wait_for(lock, Bound(), allEnded)) {
            ADD_FAILURE() << "the soak did not end within " << Bound().count() << " s";
            lock.unlock();
            release();
            lock.lock();
            if (!ended.wait_for(lock, std::chrono::minutes(1), allEnded)) {
                std::fprintf(stderr, "soak threads still blocked after release; aborting\n");
                std::abort();
            }
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
}

}  // namespace soaktest

#endif  // QUARNAPRWRAPPER_TESTS_SOAKTESTUTIL_H
