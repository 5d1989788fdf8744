// Stands in for a slot's graphics program: appends its arguments to "graphics_started.txt"
// in the current directory, then sleeps until killed (at most a minute).
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    FILE* f = fopen("graphics_started.txt", "a");
    if (f) {
        for (int i = 0; i < argc; i++) fprintf(f, "%s%s", i ? " " : "", argv[i]);
        fprintf(f, "\n");
        fclose(f);
    }
    for (int i = 0; i < 600; i++) usleep(100000);
    return 0;
}
