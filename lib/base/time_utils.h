// Clock, sleeping and the text forms of times and durations. Times are seconds since the epoch
// as doubles and are shown in local time. time_to_string and precision_time_to_string return
// a buffer of the calling thread that the thread's next call of the same function overwrites.
#pragma once

#include <string>

// Sleeps for about `seconds` (sub-second resolution), resuming after signals; returns within
// about 10 ms before the requested end. 0, a negative value or NaN sleeps once for no time.
// Also an application call, of the C interface too (korvi/app_calls.h, korvi/korvi.h): one
// function with C linkage, which namespace korvi names as well.
extern "C" void korvi_sleep(double seconds);

namespace korvi {

// Now, in seconds since the epoch, with microsecond resolution.
double dtime();

// Seconds of the monotonic clock, for durations: setting the wall clock does not move it.
double monotonic_now();

// The start of the current UTC day, in seconds since the epoch.
double dday();

using ::korvi_sleep;

// A duration as "00:00:SS", "00:MM:SS", "HH:MM:SS" or "D days HH:MM:SS", from the truncated
// seconds; negative durations show negative fields ("00:-1:-1" for -61).
std::string timediff_format(double seconds);

// "HhMMmSSsFF" (hundredths) into buf. REQUIRES: buf of 16 bytes for non-negative times,
// 48 for any time.
void secs_to_hmsf(double seconds, char* buf);

// Local time as "YYYYMMDDhhmmss" into buf. REQUIRES: buf of 15 bytes for years 1000-9999,
// 32 for any time.
void mysql_timestamp(double time, char* buf);

// Local time as "%d-%b-%Y %H:%M:%S" (at most 99 characters).
const char* time_to_string(double time);

// Local time as "%Y-%m-%d %H:%M:%S" and ".FFFF" (ten-thousandths, truncated, never rounded
// up into the next second's text).
const char* precision_time_to_string(double time);

// Ends the process abnormally at once (abort), for a fault that leaves no sane way on.
[[noreturn]] void korvi_crash();

}  // namespace korvi
