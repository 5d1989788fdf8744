// Allocation hooks of the regular-expression engine.
#include "regexp/regexp.h"

#include <cstdlib>

void* re_malloc(size_t size) { return std::malloc(size); }

void re_cfree(void* block) { std::free(block); }
