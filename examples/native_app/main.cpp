// A native KORVI application: counts to a target, reports its progress, checkpoints when the
// runtime allows it, and resumes from its checkpoint after a restart. Runs under a client or
// standalone (then with a 300-second checkpoint period and no client messages).
//   native_app [TARGET]   (default 200; one step takes 10 ms)
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <korvi/korvi_api.h>

namespace {

const char* const CHECKPOINT_FILE = "native_app_checkpoint.txt";

long read_checkpoint() {
    FILE* f = fopen(CHECKPOINT_FILE, "r");
    if (!f) return 0;
    long n = 0;
    if (fscanf(f, "%ld", &n) != 1 || n < 0) n = 0;
    fclose(f);
    return n;
}

// Written aside and renamed, so a crash mid-write never leaves a broken checkpoint.
bool write_checkpoint(long n) {
    FILE* f = fopen("native_app_checkpoint.tmp", "w");
    if (!f) return false;
    fprintf(f, "%ld\n", n);
    if (fclose(f)) return false;
    return rename("native_app_checkpoint.tmp", CHECKPOINT_FILE) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int retval = korvi_init();
    if (retval) {
        fprintf(stderr, "korvi_init failed: %d\n", retval);
        return 1;
    }
    long target = argc > 1 ? atol(argv[1]) : 200;
    if (target <= 0) target = 200;
    for (long i = read_checkpoint(); i < target; i++) {
        usleep(10000);  // the "work" of one step
        korvi_fraction_done((double)(i + 1) / target);
        if (korvi_time_to_checkpoint()) {
            if (!write_checkpoint(i + 1)) fprintf(stderr, "can't write checkpoint\n");
            korvi_checkpoint_completed();
        }
    }
    FILE* out = fopen("native_app_output.txt", "w");
    if (!out) korvi_finish(ERR_FOPEN);
    fprintf(out, "counted to %ld\n", target);
    fclose(out);
    korvi_finish(0);
}
