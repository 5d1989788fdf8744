/* The task of the start-up measurement: prints CLOCK_MONOTONIC as it starts and ends. Linked
   statically so that loading it costs next to nothing and the same under every supervisor. */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

int main(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char line[64];
    int n = snprintf(line, sizeof line, "%lld.%09ld\n", (long long)ts.tv_sec, ts.tv_nsec);
    return write(STDOUT_FILENO, line, (size_t)n) == n ? 0 : 1;
}
