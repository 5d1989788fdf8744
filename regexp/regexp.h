// Small regular-expression engine that the wrapper uses to pick output files by name: a
// pattern is compiled into one compact node program and matched by recursive backtracking.
// A compiled expression is only read while matching, so threads may share one. Every error
// is returned as a negative code and also reported once as a line on standard error.
#pragma once

#include <cstddef>

// tag_regexp and regmatch are the system's own names for these records, kept as they are.

// A compiled expression: one block from re_comp_w, released with re_free. Not copyable (it
// holds a pointer into itself); never build one by hand.
struct tag_regexp {
    int nsub;               // groups + 1: the match slots a caller needs, slot 0 included
    char first_char;        // not NUL: every match begins with this character
    char anchored;          // the expression can match only at the start of the text
    const char* must_text;  // a literal every match contains (points into program), or null
    int must_len;           // length of must_text
    // Bit b (start_map[b / 8] >> b % 8) set: a match may begin with byte b. The matcher
    // tries an expression with neither first_char nor anchored only at such bytes.
    unsigned char start_map[32];
    char program[1];        // the node program, REGEXP_MARKER first; the block runs on
};

// One match slot: byte offsets from the start of the text, -1 when not set.
struct regmatch {
    int begin;
    int end;
};

// Result codes (re_error gives their texts).
enum {
    RE_ERR_ARGUMENT = -1,    // null argument or damaged expression
    RE_ERR_TOO_BIG = -2,     // program of 32767 bytes or more, or more than 255 groups
    RE_ERR_MEMORY = -3,      // allocation failed, or the match nested too deep (see below)
    RE_ERR_PARENS = -4,
    RE_ERR_RANGE = -5,
    RE_ERR_BRACKETS = -6,
    RE_ERR_QUANTIFIER = -7,
    RE_ERR_ESCAPE = -8,
    RE_ERR_INTERNAL = -99,
};

// Node program. After the marker byte come nodes of a 3-byte header (operation code, then
// the distance to the next node, high byte first, 15 bits; 0 = no next node) and an
// operand. The distance counts forward from the node's first byte, except for NODE_BACK,
// whose distance counts backward.
enum {
    REGEXP_MARKER = 156,
    NODE_END = 0,
    NODE_TEXT_START = 1,
    NODE_TEXT_END = 2,
    NODE_ANY = 3,
    NODE_ANY_OF = 4,        // NUL-terminated member list
    NODE_ANY_BUT = 5,       // NUL-terminated member list
    NODE_BRANCH = 6,        // operand: the alternative's node chain
    NODE_BACK = 7,
    NODE_LITERAL = 8,       // NUL-terminated text
    NODE_EMPTY = 9,
    NODE_STAR = 10,         // operand: one simple node
    NODE_PLUS = 11,         // operand: one simple node
    NODE_CLASS = 12,        // operand: one byte, class index | CLASS_NEGATED
    NODE_WORD_START = 13,
    NODE_WORD_END = 14,
    NODE_OPEN = 20,         // group >= 10, operand: one byte group number; 21-29: groups 1-9
    NODE_CLOSE = 30,        // group >= 10, operand: one byte group number; 31-39: groups 1-9
};

// The NODE_CLASS operand holds the class index (position in CLASS_LETTERS) in its low
// seven bits and sets this bit when the class is negated (an upper-case escape letter).
enum { CLASS_NEGATED = 0x80 };
#define CLASS_LETTERS "mabcdglpnsuxw"

enum {
    RE_MAX_PROGRAM = 32767,  // a program this long or longer is refused
    RE_MAX_GROUPS = 255,     // group numbers are one byte in the program
    // The matcher recurses for every real choice it may have to come back to, and for
    // every group it passes whose slot was asked for: "(a|b)*" costs one level per
    // character, three with group slots. Deeper than this it gives up with RE_ERR_MEMORY
    // ("match nested too deep"): a level takes about 100 bytes of stack in an optimised
    // build and 400 in an unoptimised one, so at most 4 MB.
    RE_MAX_DEPTH = 10000,
};

// Compiles pattern. Returns 0 and sets *out to a new expression, or a negative code and
// leaves *out untouched. Refuses more than RE_MAX_GROUPS groups with RE_ERR_TOO_BIG.
int re_comp_w(tag_regexp** out, const char* pattern);

// Looks for the leftmost match in the NUL-terminated text (earlier alternatives and longer
// repetitions preferred). Returns 1 on a match, 0 on none, negative on error. pmatch may be
// null; when given, exactly slots 0..nmatch-1 are written: -1/-1 first, then slot 0 for the
// whole match and slot g for the last match of group g. Slots are undefined on errors.
// Exponential in the worst case: nothing bounds the time of the backtracking.
int re_exec_w(const tag_regexp* r, const char* text, int nmatch, regmatch* pmatch);

// Returns r->nsub, or -1 for a null or damaged expression.
int re_nsubexp(const tag_regexp* r);

// Matches text filling the caller's 10 slots in pmatch; on a match returns the size (NUL
// included) that substituting templ needs, else the match result (0 or negative).
int re_subcount_w(const tag_regexp* r, const char* text, const char* templ, regmatch* pmatch);

// Substitutes templ with the slots already in pmatch (10 of them): "&" is the whole match,
// "\d" slot d, "\\" and "\&" the character alone, any other backslash itself. With dst
// writes the NUL-terminated result (dst must hold the size re_subcount_w returned) and
// returns 1; with dst null returns that size. Slots past the end of text give -99.
int re_dosub_w(const char* text, const char* templ, regmatch* pmatch, char* dst);

// Matches and substitutes into a new buffer (*out, release with re_cfree). Returns 1 when
// done, 0 when there is no match, negative on error; *out is null unless 1 is returned.
int re_sub_w(const tag_regexp* r, const char* text, const char* templ, char** out);

// Writes the text of code into buf, cut to size - 1 characters plus NUL, and returns
// size - 1 whatever the text's length. Requires size >= 1: otherwise (or with buf null)
// writes nothing and returns -1. r is not used.
int re_error(int code, const tag_regexp* r, char* buf, int size);

// Releases a compiled expression; null is allowed.
void re_free(tag_regexp* r);

// The engine's allocation hooks: plain allocation (null on failure) and release.
void* re_malloc(size_t size);
void re_cfree(void* block);

// Prints "REGEXP ERROR: <msg>" and a newline to standard error; returns what fprintf does.
int re_report(const char* msg);
