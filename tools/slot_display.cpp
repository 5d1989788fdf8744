/*
 * Turns a snapshot of a run into one line of terminal text. format_status_line builds the times
 * and state first, gives the bar the width they leave, and puts the bar in front.
 */
#include "tools/slot_display.h"

#include <cmath>
#include <cstdio>

std::string format_duration(double seconds) {
    // Written as a negated test so that NaN becomes 0 too.
    if (!(seconds > 0)) seconds = 0;
    long s = (long)seconds;
    char buf[64];
    if (s >= 3600) {
        snprintf(buf, sizeof(buf), "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    } else {
        snprintf(buf, sizeof(buf), "%ld:%02ld", s / 60, s % 60);
    }
    return buf;
}

std::string format_progress(double fraction, int bar_width) {
    if (bar_width < 0) bar_width = 0;
    bool known = fraction >= 0 && std::isfinite(fraction);
    double f = known ? (fraction > 1 ? 1 : fraction) : 0;
    // The small addition offsets rounding: 0.29 * 100 comes out just below 29 and would lose a
    // cell.
    int filled = (int)(f * bar_width + 1e-9);
    std::string s = "[";
    s.append(filled, '#');
    s.append(bar_width - filled, '.');
    s += "] ";
    char pct[16];
    if (known) {
        snprintf(pct, sizeof(pct), "%5.1f%%", f * 100);
    } else {
        snprintf(pct, sizeof(pct), " --.-%%");
    }
    return s + pct;
}

std::string format_status_line(const SLOT_VIEW& v, int width) {
    char rest[256];
    const char* state = v.client_killed ? "client gone" : v.suspended ? "suspended" : "running";
    snprintf(rest, sizeof(rest), "  cpu %s  ckpt %s  elapsed %s  %s",
             format_duration(v.cpu_time).c_str(), format_duration(v.checkpoint_cpu_time).c_str(),
             format_duration(v.elapsed).c_str(), state);
    std::string tail = rest;
    // The bar takes what the rest leaves, between 10 and 30 cells.
    int bar = width - (int)tail.size() - 9;
    // The 9 taken off is three characters around the bar plus a six-character percentage. Width 80
    // with a 40-character tail leaves 31, so 30.
    if (bar > 30) bar = 30;
    if (bar < 10) bar = 10;
    std::string line = format_progress(v.fraction_done, bar) + tail;
    // A width of 0 or less leaves the line uncut.
    if (width > 0 && (int)line.size() > width) line.resize(width);
    return line;
}
