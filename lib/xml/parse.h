// Layer lib/xml: the streams every XML text goes through (MIOFILE, the memory file MFILE),
// the pull parser and the text-level helpers (escaping, element copies). It may use lib/base
// and lib/os; it knows no record and no file format of its own.
// Its names are in the namespace korvi, out of applications' way.
//
// XML_PARSER: the one small pull parser of the system. It hands out one item at a time (a
// tag's name or a run of text), skips comments, returns CDATA as text and leaves structure to
// the caller, which tests each start tag with the parse_* calls that consume a whole
// <name>value</name> element. Not a conforming XML parser; input bytes are taken as they come,
// but no input makes it read or write outside its buffers.
#pragma once

#include <csignal>
#include <string>

#include "lib/xml/miofile.h"

namespace korvi {

// Outcome of one low-level scan.
constexpr int SCAN_COMMENT = 1;   // a comment was consumed
constexpr int SCAN_EOF = 2;       // end of input, or a 0 byte
constexpr int SCAN_CDATA = 3;     // CDATA contents are in the buffer
constexpr int SCAN_TAG = 4;       // a tag's name is in the buffer
constexpr int SCAN_TEXT = 5;      // a run of text is in the buffer
constexpr int SCAN_OVERFLOW = 6;  // the item did not fit; the buffer holds what was stored

constexpr int XML_ITEM_TEXT_SIZE = 4096;
// get_tag cuts every item to this many characters; callers' 256-byte fields rely on it.
constexpr int XML_GET_TAG_CUT = 246;

// A word that, once nonzero, makes every parser read as if the input had ended: a stop
// signal's flag, so that no input, however large or deep, keeps a process from acting on the
// signal. Null (the default) for none. Set once, before parsing starts.
void set_parse_stop_flag(const volatile sig_atomic_t* flag);

class XML_PARSER {
public:
    // The last item read by get_tag: a tag's name with any '/' (no '<', '>' or attributes),
    // or a whitespace-stripped run of text or CDATA.
    char item_text[XML_ITEM_TEXT_SIZE];
    bool item_is_tag;
    MIOFILE* stream;  // not owned

    explicit XML_PARSER(MIOFILE* in);

    // Reads the next item into item_text and sets item_is_tag. Returns true to mean stop: end
    // of input or an item longer than item_text (a tag name of 4096 characters or more, or
    // such a text run). The raw attribute text of a tag goes to attr_buf when given (cut to
    // attr_len - 1 silently). item_text is then cut to 246 characters, texts as well as tags.
    bool get_tag(char* attr_buf = nullptr, int attr_len = 0);
    // The same into the caller's buffer and flag, without the cut to 246.
    bool get(char* buf, int len, bool& is_tag, char* attr_buf = nullptr, int attr_len = 0);

    // item_text equals name exactly.
    bool match_tag(const char* name) const;
    // On a fresh stream: the first tag, after an optional UTF-8 byte-order mark, an optional
    // <?xml ...?> declaration and any comments, is exactly root. Does not change item_text.
    bool parse_start(const char* root);

    // Each is called with item_text holding the start tag just read. If item_text is the
    // element `name`, consumes its value and end tag and returns true; otherwise false.
    // Numbers convert with base 0 (0x hexadecimal, leading 0 octal); <name></name> gives 0 and
    // the whole value must convert. Outputs are written only on true.
    bool parse_int(const char* name, int& x);                    // 32-bit signed range
    bool parse_double(const char* name, double& x);              // finite or not; no underflow
    bool parse_ulong(const char* name, unsigned long& x);        // 32-bit unsigned range
    bool parse_ulonglong(const char* name, unsigned long long& x);
    // <name/>, <name /> or a number that is not 0 give true, 0 gives false; <name></name> and
    // non-numbers are not a match.
    bool parse_bool(const char* name, bool& b);
    // Text values are whitespace-stripped and entity-decoded, CDATA is kept as read; <name/>
    // gives "". parse_str reads straight into buf, which may hold a partial or unconfirmed
    // value after false (a value too long gives false and its first len - 1 characters).
    bool parse_str(const char* name, char* buf, int len);
    // Values up to 262,143 characters; out is changed only on true.
    bool parse_string(const char* name, std::string& out);

    // Copies the current element as raw XML: "<name>" + whitespace-stripped contents +
    // "</name>", through the first "</name>" (nesting is not followed; contents and end tag
    // at most 1023 bytes); a self-closing start tag gives "<name/>" without its attributes.
    // 0, or ERR_XML_PARSE (end of input, element too long, a '/' inside the name).
    int copy_element(std::string& out);

    // Consumes everything through the end of the element whose start tag `name` was just read,
    // matching nested elements of the same name; returns at once for an end or self-closing
    // tag. With verbose, says so on standard error (the first 100 times in the process, then
    // once that more are not said). Works without recursion, whatever the nesting depth of the
    // input, in memory no larger than its start tags; end of input ends it silently.
    void skip_unexpected(const char* name, bool verbose, const char* where);

    // Low-level steps (the parse calls are built on them). get_aux reads one item into buf
    // (comments vanish; tags and CDATA are whitespace-stripped) and returns a SCAN_* outcome.
    int get_aux(char* buf, int len, char* attr_buf, int attr_len);
    // Skips ASCII whitespace; false with the first other byte in c, true at the end.
    bool scan_nonws(int& c);
    // After '<': the tag name (every '/' included) into tag_buf, attributes into attr_buf.
    int scan_tag(char* tag_buf, int tag_len, char* attr_buf, int attr_len);
    // Text up to the next '<' (pushed back), at most n - 1 bytes.
    int copy_until_tag(char* buf, int n);
    int scan_comment();
    int scan_cdata(char* buf, int n);
    bool parse_str_aux(const char* name, char* buf, int len);
};

}  // namespace korvi
