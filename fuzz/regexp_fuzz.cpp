// The regular-expression engine over arbitrary patterns, subjects and templates: compiling
// never overruns, every match slot lies inside the subject, and substituting writes exactly
// the size it announced. The input is the pattern, a newline, the template, a newline and the
// subject.
#include <setjmp.h>
#include <signal.h>
#include <sys/time.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "regexp/regexp.h"

namespace regexp_fuzz {

constexpr size_t MAX_PATTERN = 64;
constexpr size_t MAX_SUBJECT = 256;
constexpr int SUB_SLOTS = 10;  // what the substitution calls fill and read

// The next newline-ended field of `text` from `pos` (the rest when there is no newline).
std::string field(const std::string& text, size_t& pos) {
    const size_t nl = text.find('\n', pos);
    std::string f = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    return f;
}

// Backtracking is exponential in the worst case, a cost the engine states: "((((x+)+)+)+)+y"
// against a run of x and a z takes seconds to minutes. Each match runs on a budget of CPU time
// and the input is passed over when it runs out; the matcher allocates nothing, so leaving it
// by a jump loses nothing. (The fuzzer's own time limit uses SIGALRM; this uses SIGVTALRM.)
constexpr int TOO_SLOW = 2;
constexpr long BUDGET_USEC = 100000;
sigjmp_buf too_slow;
volatile sig_atomic_t armed = 0;

void on_budget_spent(int) {
    if (armed) siglongjmp(too_slow, 1);
}

void set_budget(long usec) {
    itimerval t{};
    t.it_value.tv_usec = usec;
    setitimer(ITIMER_VIRTUAL, &t, nullptr);
}

template <typename Match>
int on_budget(Match match) {
    static const bool installed = [] {
        struct sigaction sa {};
        sa.sa_handler = on_budget_spent;
        sigemptyset(&sa.sa_mask);
        return sigaction(SIGVTALRM, &sa, nullptr) == 0;
    }();
    FUZZ_CHECK(installed);
    if (sigsetjmp(too_slow, 1)) {
        armed = 0;
        set_budget(0);
        return TOO_SLOW;
    }
    armed = 1;
    set_budget(BUDGET_USEC);
    const int rv = match();
    armed = 0;
    set_budget(0);
    return rv;
}

void check_slots(const regmatch* slots, int n, int text_len) {
    for (int i = 0; i < n; i++) {
        if (slots[i].begin == -1 && slots[i].end == -1) continue;
        FUZZ_CHECK(slots[i].begin >= 0 && slots[i].begin <= slots[i].end);
        FUZZ_CHECK(slots[i].end <= text_len);
    }
}

int run(const uint8_t* data, size_t size) {
    const std::string input = fuzz_support::text_of(data, size);
    size_t pos = 0;
    const std::string pattern = field(input, pos);
    const std::string templ = field(input, pos);
    const std::string subject = input.substr(pos);
    if (pattern.size() > MAX_PATTERN || subject.size() > MAX_SUBJECT) return 0;

    // Exact-size heap copies, so that a read past a terminator shows.
    std::unique_ptr<char[]> pat(new char[pattern.size() + 1]);
    memcpy(pat.get(), pattern.c_str(), pattern.size() + 1);
    std::unique_ptr<char[]> text(new char[subject.size() + 1]);
    memcpy(text.get(), subject.c_str(), subject.size() + 1);
    const int text_len = static_cast<int>(subject.size());

    tag_regexp* r = nullptr;
    if (re_comp_w(&r, pat.get()) != 0) {
        FUZZ_CHECK(r == nullptr);
        return 0;
    }
    const int nsub = re_nsubexp(r);
    FUZZ_CHECK(nsub >= 1 && nsub <= RE_MAX_GROUPS + 1);

    std::vector<regmatch> slots(nsub);
    const int matched = on_budget([&] { return re_exec_w(r, text.get(), nsub, slots.data()); });
    const int bare = matched == TOO_SLOW ? TOO_SLOW
                                         : on_budget([&] { return re_exec_w(r, text.get(), 0, nullptr); });
    regmatch sub_slots[SUB_SLOTS];
    const int need = bare == TOO_SLOW
                         ? TOO_SLOW
                         : on_budget([&] { return re_subcount_w(r, text.get(), templ.c_str(), sub_slots); });
    if (need == TOO_SLOW) {
        re_free(r);
        return 0;
    }
    if (matched == 1) {
        check_slots(slots.data(), nsub, text_len);
        FUZZ_CHECK(slots[0].begin >= 0);
    }
    // Match slots cost depth, so only the form with slots may give up as nested too deep.
    if (matched >= 0) FUZZ_CHECK(bare == matched);
    if (matched == 1) FUZZ_CHECK(need >= 1);
    // The substitution repeats the last match, which just ran within the budget.
    if (need >= 1) {
        check_slots(sub_slots, SUB_SLOTS, text_len);
        std::unique_ptr<char[]> dst(new char[need]);
        FUZZ_CHECK(re_dosub_w(text.get(), templ.c_str(), sub_slots, dst.get()) == 1);
        FUZZ_CHECK(strlen(dst.get()) + 1 == static_cast<size_t>(need));
        char* out = nullptr;
        FUZZ_CHECK(re_sub_w(r, text.get(), templ.c_str(), &out) == 1);
        FUZZ_CHECK(out != nullptr && strcmp(out, dst.get()) == 0);
        re_cfree(out);
    }
    re_free(r);
    return 0;
}

}  // namespace regexp_fuzz

KORVI_FUZZ_ENTRY(regexp_fuzz::run)
