// The one place where the regular-expression engine speaks.
#include "regexp/regexp.h"

#include <cstdio>

int re_report(const char* msg) {
    return std::fprintf(stderr, "REGEXP ERROR: %s\n", msg ? msg : "");
}
