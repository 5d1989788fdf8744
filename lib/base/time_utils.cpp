/*
 * Reads the wall and monotonic clocks, sleeps until a deadline, and turns times and durations into
 * text. The formatters bring doubles to integers through the saturating helpers, and the three
 * that show a date share local_time for the broken-down fields. korvi_sleep loops over sleep_once,
 * which may return early, and measures what is left on the monotonic clock.
 */
#include "lib/base/time_utils.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace korvi {

namespace {

// A plain cast of a double outside the range of the target type is undefined; saturate.
long long to_ll_sat(double x) {
    if (std::isnan(x)) return 0;
    // The bound lies a little below LLONG_MAX, about 9.223e18, so whatever passes both tests fits
    // the cast.
    if (x >= 9.2e18) return LLONG_MAX;
    if (x <= -9.2e18) return LLONG_MIN;
    return static_cast<long long>(x);
}

int to_int_sat(double x) {
    long long v = to_ll_sat(x);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

bool local_time(double time, struct tm& tm) {
    const time_t t = static_cast<time_t>(to_ll_sat(time));
    if (localtime_r(&t, &tm)) return true;
    // Zeroed fields keep the callers' formatting defined when the conversion fails:
    // mysql_timestamp then writes 19000100000000.
    std::memset(&tm, 0, sizeof tm);
    return false;
}

void sleep_once(double seconds) {
    struct timespec ts;
    // From one second up only whole seconds are slept, and korvi_sleep comes back for the rest:
    // 2.5 sleeps 2 seconds first, then at most about 0.49.
    if (seconds >= 1) {
        ts.tv_sec = static_cast<time_t>(seconds >= 1e9 ? 1e9 : seconds);
        ts.tv_nsec = 0;
    } else {
        ts.tv_sec = 0;
        const long usec = static_cast<long>(std::fmod(seconds * 1000000, 1000000));
        ts.tv_nsec = usec * 1000;
    }
    // An interrupted sleep simply returns: the caller's loop sleeps the rest.
    nanosleep(&ts, nullptr);
}

}  // namespace

double monotonic_now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double dtime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

double dday() {
    const double t = dtime();
    // Epoch days have 86400 seconds each, so 90000 loses its remainder 3600 and gives 86400.
    return t - std::fmod(t, 86400);
}

std::string timediff_format(double seconds) {
    const long long s = to_ll_sat(seconds);
    // Division truncates toward zero and the remainder keeps the sign, hence the negative fields.
    // 90061 splits into 1 day, 1 hour, 1 minute and 1 second.
    const long long sec = s % 60, min = (s / 60) % 60, hr = (s / 3600) % 24, days = s / 86400;
    const long long abs_s = s < 0 ? -s : s;
    char buf[128];
    if (abs_s < 60) {
        std::snprintf(buf, sizeof buf, "00:00:%02lld", sec);
    } else if (abs_s < 3600) {
        std::snprintf(buf, sizeof buf, "00:%02lld:%02lld", min, sec);
    } else if (abs_s < 86400) {
        std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", hr, min, sec);
    } else {
        std::snprintf(buf, sizeof buf, "%lld days %02lld:%02lld:%02lld", days, hr, min, sec);
    }
    return buf;
}

void secs_to_hmsf(double seconds, char* buf) {
    // The whole seconds are taken off before scaling, so 3661.25 leaves 25 hundredths and prints
    // as "1h01m01s25".
    const int s = to_int_sat(seconds);
    int hundredths = to_int_sat((seconds - s) * 100);
    // Only a time beyond the int range leaves more than a second here.
    if (hundredths > 99) hundredths = 99;
    std::sprintf(buf, "%uh%02um%02us%02u", static_cast<unsigned>(s / 3600),
                 static_cast<unsigned>((s % 3600) / 60), static_cast<unsigned>(s % 60),
                 static_cast<unsigned>(hundredths));
}

void mysql_timestamp(double time, char* buf) {
    struct tm tm;
    local_time(time, tm);
    std::sprintf(buf, "%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
}

const char* time_to_string(double time) {
    thread_local char buf[100];
    struct tm tm;
    local_time(time, tm);
    if (std::strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S", &tm) == 0) buf[0] = 0;
    return buf;
}

const char* precision_time_to_string(double time) {
    thread_local char buf[100];
    double whole = std::trunc(time);
    int f = to_int_sat((time - whole) * 10000);
    if (f == 10000) {
        whole += 1;
        f = 0;
    }
    struct tm tm;
    local_time(whole, tm);
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    // n is the length strftime wrote, so the fraction starts on its terminator; if strftime gave
    // 0, the text is the fraction alone.
    std::snprintf(buf + n, sizeof buf - n, ".%04d", f);
    return buf;
}

void korvi_crash() {
    std::abort();
}

}  // namespace korvi

// Outside the namespace: it is part of the application interface as well.
extern "C" void korvi_sleep(double seconds) {
    if (!(seconds > 0)) seconds = 0;
    // The deadline runs on the monotonic clock, so that setting the wall clock neither
    // stretches nor cuts the sleep.
    const double deadline = korvi::monotonic_now() + seconds - 0.01;
    double remaining = seconds;
    do {
        korvi::sleep_once(remaining);
        // Taken afresh from the deadline each time, so early wake-ups and rounding in the single
        // sleeps do not add up.
        remaining = deadline - korvi::monotonic_now();
    } while (remaining > 0);
}
