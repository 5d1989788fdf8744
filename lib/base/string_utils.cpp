/*
 * Trims, splits, substitutes and formats text in buffers, with a few numeric helpers beside them.
 * Both forms of parse_command_line drive one in-place splitter through a callback: one stores
 * pointers into the caller's line, the other scans a private copy and builds strings once the scan
 * is over. The same white-space test serves trimming and splitting. The random generator keeps its
 * spare value between calls, while the averaging function leaves its state in two variables of the
 * caller.
 */
#include "lib/base/string_utils.h"

#include "korvi/error_codes.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvi {

namespace {

// Saturating conversion: a double outside int's range (or NaN) must not reach a plain cast.
int to_int_sat(double x) {
    if (std::isnan(x)) return 0;
    // Both limits are tested before the cast, so only values strictly between INT_MIN and INT_MAX
    // reach it, and there dropping the fraction cannot leave the range.
    if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (x <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(x);
}

// The one splitter behind both forms of parse_command_line. on_word(start) is called for each
// word as it begins and returns false to stop scanning before that word.
template <typename OnWord>
void split_in_place(char* line, OnWord on_word) {
    // BETWEEN looks for the first character of a word, the other states only for the one that ends
    // it. That character is overwritten with NUL, so a word is a proper C string only after the
    // scan has passed its end or reached the end of the line.
    enum { BETWEEN, PLAIN, DOUBLE_QUOTED, SINGLE_QUOTED } state = BETWEEN;
    char* p = line;
    while (*p) {
        switch (state) {
        case BETWEEN:
            if (is_ascii_space(*p)) {
                ++p;
                break;
            }
            if (*p == '"' || *p == '\'') {
                state = *p == '"' ? DOUBLE_QUOTED : SINGLE_QUOTED;
                ++p;
                if (!on_word(p)) return;
                // The character after the opening quote is the word's, whatever it is.
                if (*p) ++p;
            } else {
                // If on_word refuses here, the words before are already terminated, because
                // BETWEEN is entered again only after the separator was overwritten. The refused
                // word and what follows stay untouched.
                if (!on_word(p)) return;
                state = PLAIN;
                ++p;
            }
            break;
        case PLAIN:
            if (is_ascii_space(*p)) {
                *p = 0;
                state = BETWEEN;
            }
            ++p;
            break;
        case DOUBLE_QUOTED:
        case SINGLE_QUOTED:
            if (*p == (state == DOUBLE_QUOTED ? '"' : '\'')) {
                *p = 0;
                state = BETWEEN;
            }
            ++p;
            break;
        }
    }
}

}  // namespace

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void copy_cut(char* dst, size_t size, const char* src) {
    if (size == 0) return;
    size_t n = std::strlen(src);
    // One byte is kept for the terminator: size 4 and "abcdef" give "abc".
    if (n >= size) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

void strcpy_overlap(char* dst, const char* src) {
    while ((*dst++ = *src++) != 0) {
    }
}

void strip_whitespace(char* s) {
    size_t lead = 0;
    while (s[lead] && is_ascii_space(s[lead])) ++lead;
    // The target lies before the source, which is the direction strcpy_overlap can handle.
    if (lead) strcpy_overlap(s, s + lead);
    // Measured after the shift, since that changed the length: "  ab " is "ab " by now, and the
    // loop cuts it from 3 characters to 2.
    size_t n = std::strlen(s);
    while (n > 0 && is_ascii_space(s[n - 1])) s[--n] = 0;
}

void strip_whitespace(std::string& s) {
    size_t lead = 0;
    while (lead < s.size() && is_ascii_space(s[lead])) ++lead;
    s.erase(0, lead);
    size_t n = s.size();
    while (n > 0 && is_ascii_space(s[n - 1])) --n;
    s.erase(n);
}

void strip_translation(char* s) {
    static const char open_marker[] = "_(\"";
    static const char close_marker[] = "\")";
    // p stays where a marker was cut out, so one that moves up to that place is found next. The
    // second pass starts again from the front: _("Run") becomes Run") and then Run.
    char* p = s;
    while ((p = std::strstr(p, open_marker)) != nullptr) strcpy_overlap(p, p + 3);
    p = s;
    while ((p = std::strstr(p, close_marker)) != nullptr) strcpy_overlap(p, p + 2);
}

int string_substitute(const char* src, char* dst, int dst_len, const char* pattern,
                      const char* replacement) {
    if (dst_len <= 0) return ERR_BUFFER_OVERFLOW;
    const size_t pattern_len = std::strlen(pattern);
    const size_t replacement_len = std::strlen(replacement);
    size_t in = 0, out = 0;
    while (src[in]) {
        // The test comes before literal characters too. With dst_len 8 and a replacement of 3
        // characters, copying goes on only while out is below 4. It also keeps out at dst_len - 1
        // or less after each step, so the terminator has its place.
        if (out + replacement_len >= static_cast<size_t>(dst_len) - 1) {
            dst[out] = 0;
            return ERR_BUFFER_OVERFLOW;
        }
        // Without the length test an empty pattern would match at every position and never advance
        // in.
        if (pattern_len && std::strncmp(src + in, pattern, pattern_len) == 0) {
            std::memcpy(dst + out, replacement, replacement_len);
            out += replacement_len;
            in += pattern_len;
        } else {
            dst[out++] = src[in++];
        }
    }
    dst[out] = 0;
    return 0;
}

int parse_command_line(char* line, char** argv, int max_argv) {
    int n = 0;
    if (max_argv < 1) return 0;
    split_in_place(line, [&](char* word) {
        // The last entry is kept for the null: max_argv 3 stores two words, refuses the third and
        // puts nullptr in argv[2].
        if (n >= max_argv - 1) return false;
        argv[n++] = word;
        return true;
    });
    argv[n] = nullptr;
    return n;
}

std::vector<std::string> parse_command_line(const std::string& line) {
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back(0);
    // Only addresses are gathered during the scan, because a word has no terminator yet when it
    // begins. buf must not grow from here on, or the addresses would dangle.
    std::vector<const char*> starts;
    split_in_place(buf.data(), [&](char* word) {
        starts.push_back(word);
        return true;
    });
    // A NUL inside the given string ends the line, as it would for the in-place form.
    std::vector<std::string> words;
    words.reserve(starts.size());
    for (const char* w : starts) words.emplace_back(w);
    return words;
}

void push_unique(const std::string& s, std::vector<std::string>& v) {
    if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

void nbytes_to_string(double nbytes, double total_bytes, char* buf, int len) {
    const double TB = 1099511627776.0, GB = 1073741824.0, MB = 1048576.0, KB = 1024.0;
    char text[256];
    // A total of exactly 0 selects the form with a single number, which picks its unit from
    // nbytes: 1536 gives "1.50 KB".
    if (total_bytes == 0) {
        if (nbytes >= TB) {
            std::snprintf(text, sizeof text, "%0.2f TB", nbytes / TB);
        } else if (nbytes >= GB) {
            std::snprintf(text, sizeof text, "%0.2f GB", nbytes / GB);
        } else if (nbytes >= MB) {
            std::snprintf(text, sizeof text, "%0.2f MB", nbytes / MB);
        } else if (nbytes >= KB) {
            std::snprintf(text, sizeof text, "%0.2f KB", nbytes / KB);
        } else {
            std::snprintf(text, sizeof text, "%0.0f bytes", nbytes);
        }
    } else {
        // Both numbers take the unit of the total, so a small part may show as zero: 1536 of
        // 1048576 gives "0.00/1.00 MB".
        if (total_bytes >= TB) {
            std::snprintf(text, sizeof text, "%0.2f/%0.2f TB", nbytes / TB, total_bytes / TB);
        } else if (total_bytes >= GB) {
            std::snprintf(text, sizeof text, "%0.2f/%0.2f GB", nbytes / GB, total_bytes / GB);
        } else if (total_bytes >= MB) {
            std::snprintf(text, sizeof text, "%0.2f/%0.2f MB", nbytes / MB, total_bytes / MB);
        } else if (total_bytes >= KB) {
            std::snprintf(text, sizeof text, "%0.2f/%0.2f KB", nbytes / KB, total_bytes / KB);
        } else {
            std::snprintf(text, sizeof text, "%0.0f/%0.0f bytes", nbytes, total_bytes);
        }
    }
    if (len > 0) copy_cut(buf, static_cast<size_t>(len), text);
}

int ndays_to_string(double days, int smallest_unit, char* buf, int len) {
    // The comparison is negated so that NaN, which fails every comparison, is refused along with
    // negative values.
    if (!buf || !(days >= 0)) return ERR_NULL;
    // Each field is the remainder within the next larger unit, fraction included. For 2.5 days and
    // smallest_unit 2, d is 2.5 and h is 60 mod 24 = 12, giving "2 days 12.00 hr ".
    const double years = days / 365.25;
    const double d = std::fmod(days, 365.25);
    const double h = std::fmod(days * 24, 24);
    const double m = std::fmod(days * 24 * 60, 60);
    const double s = std::fmod(days * 24 * 60 * 60, 60);

    // A piece that is not shown stays empty, so the final format can join all five
    // unconditionally. The year buffer is the large one because "%.3f" of a huge double runs to
    // over 300 digits.
    char year_buf[400] = "", day_buf[64] = "", hour_buf[64] = "", min_buf[64] = "",
         sec_buf[64] = "";
    if (smallest_unit == 4) {
        std::snprintf(year_buf, sizeof year_buf, "%.3f yr ", years);
    } else if (years > 1 && smallest_unit <= 3) {
        std::snprintf(year_buf, sizeof year_buf, "%d yr ", to_int_sat(years));
    }
    const char* plural = d > 1 ? "s" : "";
    if (smallest_unit == 3) {
        std::snprintf(day_buf, sizeof day_buf, "%.2f day%s ", d, plural);
    } else if (d > 1 && smallest_unit <= 2) {
        std::snprintf(day_buf, sizeof day_buf, "%d day%s ", to_int_sat(d), plural);
    }
    if (smallest_unit == 2) {
        std::snprintf(hour_buf, sizeof hour_buf, "%.2f hr ", h);
    } else if (h > 1 && smallest_unit <= 1) {
        std::snprintf(hour_buf, sizeof hour_buf, "%d hr ", to_int_sat(h));
    }
    if (smallest_unit == 1) {
        std::snprintf(min_buf, sizeof min_buf, "%.2f min ", m);
    } else if (m > 1 && smallest_unit <= 0) {
        std::snprintf(min_buf, sizeof min_buf, "%d min ", to_int_sat(m));
    }
    if (smallest_unit == 0) {
        std::snprintf(sec_buf, sizeof sec_buf, "%.2f sec ", s);
    } else if (s > 1 && smallest_unit < 0) {
        std::snprintf(sec_buf, sizeof sec_buf, "%d sec ", to_int_sat(s));
    }
    if (len > 0) {
        std::snprintf(buf, static_cast<size_t>(len), "%s%s%s%s%s", year_buf, day_buf, hour_buf,
                      min_buf, sec_buf);
    }
    return 0;
}

int ndays_to_string(double days, int smallest_unit, char* buf) {
    return ndays_to_string(days, smallest_unit, buf, 256);
}

double rand_normal() {
    // Kept per thread, so that two threads never share the spare value.
    thread_local bool have_spare = false;
    thread_local double spare = 0;
    // One radius and one angle yield two values: the cosine part is returned at once, the sine
    // part waits for this thread's next call, which then draws nothing from rand().
    if (have_spare) {
        have_spare = false;
        return spare;
    }
    double u1;
    do {
        u1 = std::rand() / 2147483647.0;
    } while (u1 == 0);  // log(0) would make an infinite value
    const double a = std::rand() / 2147483647.0 * 6.2831852;
    const double r = std::sqrt(-2 * std::log(u1));
    spare = r * std::sin(a);
    have_spare = true;
    return r * std::cos(a);
}

bool korvi_is_finite(double x) {
    return std::isfinite(x);
}

void update_average(double now, double work_start_time, double work, double half_life,
                    double& avg, double& avg_time) {
    const double ln2 = 0.6931471805599453;
    if (avg_time != 0) {
        // A clock that stepped back counts as no time elapsed, so the old average never grows
        // through a weight above 1.
        const double diff = std::max(0.0, now - avg_time);
        const double weight = std::exp(-ln2 * diff / half_life);
        avg *= weight;
        // The old average and the new rate are blended by age. With half_life and diff both 86400,
        // avg 10 and work 20, the weight is 0.5 and the result 10 * 0.5 + 0.5 * 20 = 15.
        if (1 - weight > 0.000001) {
            avg += (1 - weight) * (work / (diff / 86400));
        } else {
            // For a tiny diff, 1 - weight is close to ln2 * diff / half_life, so diff cancels out
            // of the formula above. Using that limit avoids dividing by a diff of 0.
            avg += work * ln2 * 86400 / half_life;
        }
    } else if (work != 0) {
        // With no earlier average, the rate is the work over the whole span: 5 units in 43200
        // seconds give 10 per day.
        const double span = now - work_start_time;
        if (span > 0) avg = work / (span / 86400);
    }
    avg_time = now;
}

}  // namespace korvi
