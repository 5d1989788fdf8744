/*
 * Counts lines per kind in one list: admit raises the kind's count, refused or not, and
 * report_held_back passes on each excess and empties the list.
 */
#include "lib/base/repeat_cap.h"

namespace korvi {

bool REPEAT_CAP::admit(const std::string& kind) {
    // Few kinds occur in one log: a list is enough.
    for (auto& k : seen_) {
        // With limit 2, the third line counts 3 and is refused.
        if (k.first == kind) return ++k.second <= limit_;
    }
    seen_.emplace_back(kind, 1);
    return 1 <= limit_;
}

void REPEAT_CAP::report_held_back(
    const std::function<void(const std::string& kind, long count)>& out) {
    for (auto& k : seen_) {
        if (k.second > limit_) out(k.first, k.second - limit_);
    }
    seen_.clear();
}

std::string line_kind(const std::string& line) {
    const std::string::size_type colon = line.find(": ");
    return colon == std::string::npos ? line : line.substr(0, colon);
}

}  // namespace korvi
