/* A shared object (a plugin, a Python extension) that holds the runtime: it links the installed
   archives, which must have been built position-independent. */
#include <korvi/korvi.h>

const char* plugin_runtime_version(void) {
    korvi_fraction_done(0.5);
    return korvi_get_fraction_done() == 0.5 ? korvi_version() : "wrong fraction";
}
