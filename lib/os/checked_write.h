// Writes whose failure is never silent: a buffer written whole, or a line written with one
// write(2) so that it lands whole or not at all, each returning the errno of a failure. Both
// go through one counter that a test build can arm to fail the Nth write (arm_write_faults),
// which is how the tests walk a write path through a failure at every step.
// Safe in a signal handler and between fork and exec: no allocation, no lock, no stdio.
#pragma once

#include <cstddef>

namespace korvi {

// Writes all n bytes, resuming after EINTR and short writes. 0, or the errno of the write
// that failed (bytes before it may have been written).
int write_whole(int fd, const void* buf, size_t n);
// The same outside the fault counter, for writes no test means to fail (a crash report, a
// message to the terminal), so that they do not shift the count of those it does.
int write_whole_uncounted(int fd, const void* buf, size_t n);

// One line (n bytes, the caller's newline included) with a single write(2). A short write to
// a regular file (a full disk) is taken back by truncating the file to where the line began,
// unless something was written after it; the result is then ENOSPC. 0 or the errno.
int write_line(int fd, const char* line, size_t n);

// Creates or empties `path`, writes the n bytes and flushes them to disk (fsync) before it
// closes the file: what a caller then renames into place is whole. 0 or the errno of the
// first step that failed; the file may then hold part of the text.
int write_file_synced(const char* path, const void* buf, size_t n);

// Test builds only: from `plan` "N[:EIO][@MARKER]", the Nth write through the calls above and
// every later one fail with ENOSPC (or EIO), and the file MARKER is created when the first of
// them fails; null or an empty text disarms. The count starts at the call.
void arm_write_faults(const char* plan);
// The errno that the next write must fail with, 0 for none; counts the write.
int injected_write_fault();

}  // namespace korvi
