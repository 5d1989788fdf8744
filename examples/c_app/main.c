/* A KORVI application in C: counts to a target, reports its progress, checkpoints when the
   runtime allows it and resumes from its checkpoint after a restart, writes its result to the
   file the logical name "result.txt" stands for, and sends one trickle message at the end.
     c_app [TARGET]   (default 200; one step takes 10 ms) */
#include <stdio.h>
#include <stdlib.h>

#include <korvi/korvi.h>

static long read_checkpoint(void) {
    long n = 0;
    FILE* f = fopen("c_app_checkpoint.txt", "r");
    if (!f) return 0;
    if (fscanf(f, "%ld", &n) != 1 || n < 0) n = 0;
    fclose(f);
    return n;
}

/* Written aside and renamed, so a crash mid-write never leaves a broken checkpoint. */
static int write_checkpoint(long n) {
    FILE* f = fopen("c_app_checkpoint.tmp", "w");
    if (!f) return 0;
    fprintf(f, "%ld\n", n);
    if (fclose(f)) return 0;
    return rename("c_app_checkpoint.tmp", "c_app_checkpoint.txt") == 0;
}

int main(int argc, char** argv) {
    long target = argc > 1 ? atol(argv[1]) : 200;
    long i;
    char path[1024];
    KORVI_STATUS status;
    FILE* out;
    int retval = korvi_init();
    if (retval) {
        fprintf(stderr, "korvi_init failed: %d\n", retval);
        return 1;
    }
    if (target <= 0) target = 200;
    fprintf(stderr, "c_app: runtime %s (built with %s), %s\n", korvi_version(),
            KORVI_VERSION_STRING, korvi_is_standalone() ? "standalone" : "under a client");
    for (i = read_checkpoint(); i < target; i++) {
        korvi_sleep(0.01); /* the "work" of one step */
        korvi_fraction_done((double)(i + 1) / (double)target);
        if (korvi_time_to_checkpoint()) {
            if (!write_checkpoint(i + 1)) fprintf(stderr, "c_app: can't write checkpoint\n");
            korvi_checkpoint_completed();
        }
    }
    korvi_get_status(&status);
    /* The result is written whole or not at all: a quit now waits for the end of it. */
    korvi_begin_critical_section();
    korvi_resolve_filename("result.txt", path, (int)sizeof path);
    out = fopen(path, "w");
    if (!out) korvi_finish(1);
    fprintf(out, "counted to %ld, suspended %d\n", target, status.suspended);
    fclose(out);
    korvi_end_critical_section();
    retval = korvi_send_trickle_up("c_app", "<counted>done</counted>\n");
    if (retval) fprintf(stderr, "c_app: korvi_send_trickle_up: %d\n", retval);
    korvi_finish(0);
}
