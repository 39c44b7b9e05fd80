// One function for each subsystem of the tour; each prints what it did.
#ifndef QUARNAPR_EXAMPLES_TOUR_H
#define QUARNAPR_EXAMPLES_TOUR_H

void TourRuntime();
void TourSynchronisation();
void TourExecution();
void TourFileSystem();
void TourValues();

#endif  // QUARNAPR_EXAMPLES_TOUR_H
