// The wrapper's checkpoint ("wrapper_checkpoint.txt": tasks completed and CPU seconds) and the
// numbers it reports: nothing non-finite or negative is ever written or sent to the client.
// Main thread only.
#pragma once

// 0 with the file's values (a count below 0 gives 0 and 0; CPU time that is not a finite
// number >= 0 gives 0, with a line saying so); ERR_FOPEN when there is none (both 0).
int read_checkpoint(int& ntasks_completed, double& cpu);

// Replaces the checkpoint, once the new one is on disk, inside a critical section of the
// runtime. A failure is reported (one line, once until a write succeeds again) and the values
// are kept for retry_checkpoint, unless a later write replaces them. True on success.
bool write_checkpoint(int ntasks_completed, double cpu);

// Writes a checkpoint that could not be written, if any; called once a pass.
void retry_checkpoint();

// `x` if it is a finite number >= 0, else 0.
double sane_seconds(double x);
// `x` within [0, 1]; NaN gives 0.
double sane_fraction(double x);
