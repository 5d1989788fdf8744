#include "samples/wrapper/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "korvi/error_codes.h"
#include "korvi/korvi_api.h"
#include "lib/os/checked_write.h"
#include "samples/wrapper/wrapper_log.h"

using namespace korvi;

namespace {

const char* const CHECKPOINT_FILE = "wrapper_checkpoint.txt";
const char* const CHECKPOINT_TEMP = "wrapper_checkpoint.txt.temp";

bool pending = false;  // a checkpoint is owed: the last write failed
int pending_ntasks = 0;
double pending_cpu = 0;
bool failure_reported = false;

// The new checkpoint replaces the old one only once it is safely on disk, so a crash or power
// loss mid-write leaves the previous checkpoint, never an empty file. 0 or the errno.
int put_checkpoint(int ntasks_completed, double cpu) {
    char line[512];  // "%f" of the largest double takes 316 characters
    const int n = snprintf(line, sizeof line, "%d %f\n", ntasks_completed, cpu);
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) return EOVERFLOW;
    int err = write_file_synced(CHECKPOINT_TEMP, line, static_cast<size_t>(n));
    if (!err && rename(CHECKPOINT_TEMP, CHECKPOINT_FILE) != 0) err = errno;
    if (err) {
        unlink(CHECKPOINT_TEMP);
        return err;
    }
    const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

}  // namespace

double sane_seconds(double x) { return std::isfinite(x) && x > 0 ? x : 0; }

double sane_fraction(double x) {
    if (!(x > 0)) return 0;  // NaN too
    return x < 1 ? x : 1;
}

int read_checkpoint(int& ntasks_completed, double& cpu) {
    ntasks_completed = 0;
    cpu = 0;
    FILE* f = fopen(CHECKPOINT_FILE, "re");
    if (!f) return ERR_FOPEN;
    int n;
    double c;
    const int nconverted = fscanf(f, "%d %lf", &n, &c);
    fclose(f);
    if (nconverted != 2 || n < 0) return 0;
    ntasks_completed = n;
    cpu = sane_seconds(c);
    if (cpu != c) wrapper_logf("wrapper: %s: CPU time %g taken as 0", CHECKPOINT_FILE, c);
    return 0;
}

bool write_checkpoint(int ntasks_completed, double cpu) {
    cpu = sane_seconds(cpu);
    // Closed on both paths below: by korvi_end_critical_section on failure, by
    // korvi_checkpoint_completed (which ends it too) on success.
    korvi_begin_critical_section();
    const int err = put_checkpoint(ntasks_completed, cpu);
    if (err) {
        korvi_end_critical_section();
        pending = true;
        pending_ntasks = ntasks_completed;
        pending_cpu = cpu;
        if (!failure_reported) {
            failure_reported = true;
            wrapper_logf("wrapper: can't write %s: %s; trying again on the next pass",
                         CHECKPOINT_FILE, strerror(err));
        }
        return false;
    }
    korvi_checkpoint_completed();  // ends the critical section opened above
    if (failure_reported) wrapper_logf("wrapper: %s written again", CHECKPOINT_FILE);
    pending = false;
    failure_reported = false;
    return true;
}

void retry_checkpoint() {
    if (pending) write_checkpoint(pending_ntasks, pending_cpu);
}
