// The calls of the C interface that have no C++ declaration elsewhere.
#include "korvi/korvi.h"

const char* korvi_version(void) { return KORVI_VERSION_STRING; }
