// The calls of the C interface that have no C++ declaration elsewhere.
#include "korvi/korvi.h"

#include "lib/base/time_utils.h"

const char* korvi_version(void) { return KORVI_VERSION_STRING; }

extern "C" void korvi_sleep(double seconds) { korvi::korvi_sleep(seconds); }
