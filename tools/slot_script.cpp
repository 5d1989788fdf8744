/*
 * Parses timed actions and hands them out as a run goes on. parse_slot_action checks one argument
 * and fills a SLOT_ACTION; SLOT_SCRIPT keeps such actions sorted, so the due ones are always at
 * the front.
 */
#include "tools/slot_script.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

const std::vector<std::string>& slot_action_names() {
    static const std::vector<std::string> names = {"suspend", "resume", "quit",
                                                   "abort",   "reread", "kill-client"};
    return names;
}

bool parse_slot_action(const std::string& arg, SLOT_ACTION& a, std::string& error) {
    size_t colon = arg.find(':');
    if (colon == std::string::npos || colon == 0) {
        error = "expected SECONDS:ACTION, got \"" + arg + "\"";
        return false;
    }
    std::string secs = arg.substr(0, colon);
    std::string action = arg.substr(colon + 1);
    // strtod sets errno on a range error but does not clear it on success.
    errno = 0;
    char* end = nullptr;
    double t = strtod(secs.c_str(), &end);
    // strtod also takes hexadecimal, "inf" and "nan"; the letter test turns these away, while
    // "1e3" still passes as 1000.
    if (errno || *end || !std::isfinite(t) || t < 0 || secs.find_first_of("xXpPnN") != std::string::npos) {
        error = "bad time \"" + secs + "\" in \"" + arg + "\"";
        return false;
    }
    const auto& names = slot_action_names();
    if (std::find(names.begin(), names.end(), action) == names.end()) {
        error = "unknown action \"" + action + "\" (suspend, resume, quit, abort, reread, kill-client)";
        return false;
    }
    a.at = t;
    a.action = action;
    return true;
}

void SLOT_SCRIPT::add(const SLOT_ACTION& a) {
    // upper_bound lands after equal times, so a resume added after a suspend at 5 seconds stays
    // behind it.
    auto pos = std::upper_bound(actions_.begin(), actions_.end(), a,
                                [](const SLOT_ACTION& x, const SLOT_ACTION& y) { return x.at < y.at; });
    actions_.insert(pos, a);
}

std::vector<SLOT_ACTION> SLOT_SCRIPT::take_due(double elapsed) {
    std::vector<SLOT_ACTION> due;
    // Counts the due actions, the limit included: times 1, 5, 5, 9 at elapsed 5 give 3.
    size_t n = 0;
    while (n < actions_.size() && actions_[n].at <= elapsed) n++;
    due.assign(actions_.begin(), actions_.begin() + n);
    actions_.erase(actions_.begin(), actions_.begin() + n);
    return due;
}
