// Layer lib/base, the lowest: error codes (their header is public), strings, time and URLs.
// Pure helpers on values and buffers that every other part of the system may use; the layer
// itself uses nothing of the project but its own files and touches no file or process.
// Its names are in the namespace korvi, out of applications' way.
//
// Small string and number helpers: in-place trimming and splitting, bounded substitution, and
// the human-readable forms of byte counts and durations. No function keeps state or takes a
// lock, except rand_normal, whose spare value is kept per thread.
#pragma once

#include <string>
#include <vector>

namespace korvi {

// True for the ASCII white-space set: blank, tab, line feed, vertical tab, form feed, carriage
// return. Bytes of 128 and above are never white space, whatever the locale.
bool is_ascii_space(char c);

// Copies src with its terminator to dst one byte at a time from the front.
// REQUIRES: dst lies before src (or in another buffer): closing a gap inside one buffer is the
// intended use; dst after src in the same buffer corrupts the text.
void strcpy_overlap(char* dst, const char* src);

// Copies src to dst, cut to size - 1 bytes, always terminated; writes nothing when size is 0.
// Safe in a signal handler: no locale, no allocation.
void copy_cut(char* dst, size_t size, const char* src);

// Removes leading and trailing ASCII white space in place.
void strip_whitespace(char* s);
void strip_whitespace(std::string& s);

// Removes every translation marker, the opening _(" and then the closing "), in place; the
// text between the markers stays, joined with what stood around it.
void strip_translation(char* s);

// Copies src to dst with every occurrence of pattern replaced by replacement. Returns 0, or
// ERR_BUFFER_OVERFLOW when the result would not fit: dst then holds the output written so far,
// terminated. Before each step the check reserves room for a whole replacement, so a
// replacement of dst_len - 1 characters or more fails at once with dst empty. An empty pattern
// never matches. dst_len <= 0 gives ERR_BUFFER_OVERFLOW and writes nothing.
int string_substitute(const char* src, char* dst, int dst_len, const char* pattern,
                      const char* replacement);

// Splits a writable command line in place into words; argv receives pointers into the line.
// Words are separated by ASCII white space; a word that opens with a double or single quote
// runs to the matching quote (white space and the other quote are ordinary inside), and the
// character right after an opening quote always belongs to the word, so "" starts a word whose
// first character is the second quote. A closing quote ends the word and is overwritten with
// NUL, so "ab"cd gives ab and cd; inside a plain word quotes are ordinary, so a"b c" gives a"b
// and c". There is no escape character. An unclosed quoted word runs to the end of the line;
// a quote as last character gives an empty last word. Scanning never goes past the terminating NUL.
// Stores at most max_argv - 1 words, then a null entry (REQUIRES: max_argv >= 1); when the
// line holds more words, the rest of the line after the last stored word is left unsplit.
// Returns the number of words stored. A line of n characters holds at most (n + 1) / 2 words.
int parse_command_line(char* line, char** argv, int max_argv);

// The same splitting rules on a copy of line; returns the words.
std::vector<std::string> parse_command_line(const std::string& line);

// Appends s to v unless an equal string is already there.
void push_unique(const std::string& s, std::vector<std::string>& v);

// A byte count in binary units, as "1.50 KB", "1023 bytes", or with a total as "0.50/2.00 KB"
// (unit chosen by total_bytes when it is not 0). Cut to len - 1 characters; nothing is written
// when len <= 0.
void nbytes_to_string(double nbytes, double total_bytes, char* buf, int len);

// A duration in days as "N yr N days N hr N min N sec ", down to smallest_unit (0 seconds,
// 1 minutes, 2 hours, 3 days, 4 years), which is shown with decimals; larger units are
// truncated, and shown only when above 1. Every piece ends with a blank. Returns 0, or
// ERR_NULL for a negative (or NaN) duration or a null buf, writing nothing.
// The three-argument form REQUIRES a buffer of 256 bytes and cuts the text to 255 characters.
int ndays_to_string(double days, int smallest_unit, char* buf, int len);
int ndays_to_string(double days, int smallest_unit, char* buf);

// A standard normal random number (Box-Muller), drawn from rand(); seeding is the caller's.
// Every second call of a thread returns the spare value of the call before.
double rand_normal();

// True when x is neither infinite nor NaN.
bool korvi_is_finite(double x);

// Exponentially decaying average of work per day. Times and half_life in seconds
// (REQUIRES: half_life > 0), avg in work units per day. avg_time is the time of the last
// update, 0 before the first; it is set to now in every case. A first call with work 0, or with
// no time elapsed since work_start_time, leaves avg unchanged.
void update_average(double now, double work_start_time, double work, double half_life,
                    double& avg, double& avg_time);

}  // namespace korvi
