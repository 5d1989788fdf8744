// REPEAT_CAP: keeps a log bounded by what it reports rather than by its input. Lines are
// grouped by kind; the first `limit` lines of each kind are let through, the rest are counted,
// and the counts are handed out once at the end ("N more like this").
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvi {

class REPEAT_CAP {
public:
    explicit REPEAT_CAP(long limit = 100) : limit_(limit) {}

    // True when a line of `kind` is to be written: one of the first `limit` of its kind.
    bool admit(const std::string& kind);

    // Each kind that had lines held back, with their number, in the order the kinds first
    // came; the counts start again from 0.
    void report_held_back(const std::function<void(const std::string& kind, long count)>& out);

private:
    long limit_;
    std::vector<std::pair<std::string, long>> seen_;  // kind, lines of it so far
};

// The kind of a line "KIND: detail": the text before the first ": ", or the whole line.
std::string line_kind(const std::string& line);

}  // namespace korvi
