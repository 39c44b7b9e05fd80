#include <QuarnAprWrapper.h>

#include <cstdio>

#include "Tour.h"

void TourFileSystem() {}
