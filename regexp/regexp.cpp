// Compiler and matcher of the regular-expression engine.
#include "regexp/regexp.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// Flags passed upward for each parsed piece.
constexpr int HAS_WIDTH = 1;   // cannot match the empty string
constexpr int SIMPLE = 2;      // matches exactly one character
constexpr int STARTS_REP = 4;  // is, or begins with, a "*" or "+" repetition

constexpr const char* SPECIAL = "^$.[()|?+*\\";
constexpr size_t NO_NODE = static_cast<size_t>(-1);

bool is_repeat_op(char c) { return c == '*' || c == '+' || c == '?'; }

// Compile state. The sizing pass runs with code null and only advances emit, so both passes
// place every node at the same offset.
struct COMPILE_STATE {
    const char* pos;      // current position in the pattern
    int npar;             // next group number
    unsigned char* code;  // program being written, null while sizing
    size_t cap;           // bytes available at code
    size_t emit;          // emit position (offset into the program)
    int error;            // code of the first error, 0 while none
};

size_t fail(COMPILE_STATE& c, int code, const char* msg) {
    if (c.error == 0) {
        c.error = code;
        re_report(msg);
    }
    return NO_NODE;
}

void put(COMPILE_STATE& c, unsigned char b) {
    if (c.code && c.emit < c.cap) c.code[c.emit] = b;
    c.emit++;
}

size_t node(COMPILE_STATE& c, int op) {
    size_t at = c.emit;
    put(c, static_cast<unsigned char>(op));
    put(c, 0);
    put(c, 0);
    return at;
}

// Puts a 3-byte node in front of the operand that starts at `at`.
void insert(COMPILE_STATE& c, int op, size_t at) {
    if (c.code && c.emit + 3 <= c.cap && at <= c.emit) {
        std::memmove(c.code + at + 3, c.code + at, c.emit - at);
        c.code[at] = static_cast<unsigned char>(op);
        c.code[at + 1] = 0;
        c.code[at + 2] = 0;
    }
    c.emit += 3;
}

unsigned distance(const unsigned char* p) { return ((p[1] & 0x7Fu) << 8) | p[2]; }

// Links are only followed in the writing pass, inside the block the sizing pass measured.
size_t next_of(const COMPILE_STATE& c, size_t at) {
    if (at + 3 > c.cap) return NO_NODE;
    unsigned d = distance(c.code + at);
    if (d == 0) return NO_NODE;
    return c.code[at] == NODE_BACK ? at - d : at + d;
}

// Sets the next-distance of the last node of the chain starting at p to reach val.
void tail(COMPILE_STATE& c, size_t p, size_t val) {
    if (!c.code || c.error) return;
    if (p + 3 > c.cap || val > c.cap) {
        fail(c, RE_ERR_INTERNAL, "internal error: bad link");
        return;
    }
    size_t scan = p;
    for (size_t steps = 0;; steps++) {
        size_t n = next_of(c, scan);
        if (n == NO_NODE) break;
        if (steps > c.cap) {  // a loop in the chain
            fail(c, RE_ERR_INTERNAL, "internal error: bad link");
            return;
        }
        scan = n;
    }
    bool back = c.code[scan] == NODE_BACK;
    size_t d = back ? scan - val : val - scan;
    if ((back ? val > scan : val < scan) || d > 0x7FFF) {
        fail(c, RE_ERR_INTERNAL, "internal error: bad link");
        return;
    }
    c.code[scan + 1] = static_cast<unsigned char>(d >> 8);
    c.code[scan + 2] = static_cast<unsigned char>(d);
}

// tail() on the operand chain of a branch node; nothing for other nodes.
void op_tail(COMPILE_STATE& c, size_t p, size_t val) {
    if (!c.code || p >= c.cap || c.code[p] != NODE_BRANCH) return;
    tail(c, p + 3, val);
}

size_t reg(COMPILE_STATE& c, bool paren, int* flagp);

size_t parse_set(COMPILE_STATE& c) {
    int op = NODE_ANY_OF;
    if (*c.pos == '^') {
        op = NODE_ANY_BUT;
        c.pos++;
    }
    size_t ret = node(c, op);
    if (*c.pos == ']' || *c.pos == '-') put(c, static_cast<unsigned char>(*c.pos++));
    while (*c.pos != '\0' && *c.pos != ']') {
        if (*c.pos != '-') {
            put(c, static_cast<unsigned char>(*c.pos++));
            continue;
        }
        c.pos++;
        if (*c.pos == ']' || *c.pos == '\0') {
            put(c, '-');
            continue;
        }
        // A range starts from the character before the "-" in the pattern text, so in
        // "[a-c-e]" the second range runs from c; that one is already a member.
        int from = static_cast<unsigned char>(c.pos[-2]) + 1;
        int to = static_cast<unsigned char>(c.pos[0]);
        if (from > to + 1) return fail(c, RE_ERR_RANGE, "invalid [] range");
        for (; from <= to; from++) put(c, static_cast<unsigned char>(from));
        c.pos++;
    }
    put(c, 0);
    if (*c.pos != ']') return fail(c, RE_ERR_BRACKETS, "unmatched []");
    c.pos++;
    return ret;
}

size_t parse_escape(COMPILE_STATE& c) {
    if (*c.pos == '\0') return fail(c, RE_ERR_ESCAPE, "trailing \\");
    char ch = *c.pos++;
    static const char upper[] = "MABCDGLPNSUXW";
    const char* lower = CLASS_LETTERS;
    if (const char* p = std::strchr(lower, ch)) {
        size_t ret = node(c, NODE_CLASS);
        put(c, static_cast<unsigned char>(p - lower));
        return ret;
    }
    if (const char* p = std::strchr(upper, ch)) {
        size_t ret = node(c, NODE_CLASS);
        put(c, static_cast<unsigned char>((p - upper) | CLASS_NEGATED));
        return ret;
    }
    if (ch == '<') return node(c, NODE_WORD_START);
    if (ch == '>') return node(c, NODE_WORD_END);
    size_t ret = node(c, NODE_LITERAL);
    put(c, static_cast<unsigned char>(ch));
    put(c, 0);
    return ret;
}

size_t atom(COMPILE_STATE& c, int* flagp) {
    *flagp = 0;
    char ch = *c.pos;
    if (ch == '\0' || ch == '|' || ch == ')')  // the branch loop stops before these
        return fail(c, RE_ERR_INTERNAL, "internal error: unexpected end of branch");
    c.pos++;
    switch (ch) {
    case '^':
        return node(c, NODE_TEXT_START);
    case '$':
        return node(c, NODE_TEXT_END);
    case '.':
        *flagp = HAS_WIDTH | SIMPLE;
        return node(c, NODE_ANY);
    case '[':
        *flagp = HAS_WIDTH | SIMPLE;
        return parse_set(c);
    case '(': {
        int flags = 0;
        size_t ret = reg(c, true, &flags);
        *flagp = flags & (HAS_WIDTH | STARTS_REP);
        return ret;
    }
    case '?':
    case '+':
    case '*':
        return fail(c, RE_ERR_QUANTIFIER, "?+* follows nothing");
    case '\\':
        *flagp = HAS_WIDTH | SIMPLE;
        return parse_escape(c);
    default: {
        const char* run = c.pos - 1;
        size_t len = std::strcspn(run, SPECIAL);
        if (len > 1 && is_repeat_op(run[len])) len--;  // the operator takes the last one
        size_t ret = node(c, NODE_LITERAL);
        for (size_t i = 0; i < len; i++) put(c, static_cast<unsigned char>(run[i]));
        put(c, 0);
        c.pos = run + len;
        *flagp = HAS_WIDTH | (len == 1 ? SIMPLE : 0);
        return ret;
    }
    }
}

size_t piece(COMPILE_STATE& c, int* flagp) {
    int flags = 0;
    size_t ret = atom(c, &flags);
    if (ret == NO_NODE) return NO_NODE;
    char op = *c.pos;
    if (!is_repeat_op(op)) {
        *flagp = flags;
        return ret;
    }
    if (!(flags & HAS_WIDTH) && op != '?')
        return fail(c, RE_ERR_QUANTIFIER, "*+ operand could be empty");
    if (op == '*' && (flags & SIMPLE)) {
        insert(c, NODE_STAR, ret);
    } else if (op == '*') {
        // x* as (x<back to self>|<empty>)
        insert(c, NODE_BRANCH, ret);
        op_tail(c, ret, node(c, NODE_BACK));
        op_tail(c, ret, ret);
        tail(c, ret, node(c, NODE_BRANCH));
        tail(c, ret, node(c, NODE_EMPTY));
    } else if (op == '+' && (flags & SIMPLE)) {
        insert(c, NODE_PLUS, ret);
    } else if (op == '+') {
        // x+ as x(<back to x>|<empty>)
        size_t next = node(c, NODE_BRANCH);
        tail(c, ret, next);
        tail(c, node(c, NODE_BACK), ret);
        tail(c, next, node(c, NODE_BRANCH));
        tail(c, ret, node(c, NODE_EMPTY));
    } else {
        // x? as (x|<empty>)
        insert(c, NODE_BRANCH, ret);
        tail(c, ret, node(c, NODE_BRANCH));
        size_t next = node(c, NODE_EMPTY);
        tail(c, ret, next);
        op_tail(c, ret, next);
    }
    c.pos++;
    if (is_repeat_op(*c.pos)) return fail(c, RE_ERR_QUANTIFIER, "nested *?+");
    *flagp = op == '*' ? STARTS_REP : op == '+' ? (HAS_WIDTH | STARTS_REP) : 0;
    return c.error ? NO_NODE : ret;
}

size_t branch(COMPILE_STATE& c, int* flagp) {
    *flagp = 0;
    size_t ret = node(c, NODE_BRANCH);
    size_t chain = NO_NODE;
    while (*c.pos != '\0' && *c.pos != '|' && *c.pos != ')') {
        int flags = 0;
        size_t latest = piece(c, &flags);
        if (latest == NO_NODE) return NO_NODE;
        *flagp |= flags & HAS_WIDTH;
        if (chain == NO_NODE)
            *flagp |= flags & STARTS_REP;
        else
            tail(c, chain, latest);
        chain = latest;
    }
    if (chain == NO_NODE) node(c, NODE_EMPTY);
    return ret;
}

// An expression: the whole pattern, or the inside of a group when paren is set.
size_t reg(COMPILE_STATE& c, bool paren, int* flagp) {
    *flagp = HAS_WIDTH;
    size_t ret = NO_NODE;
    int parno = 0;
    if (paren) {
        if (c.npar > RE_MAX_GROUPS)
            return fail(c, RE_ERR_TOO_BIG, "Too many () (more than 255 groups)");
        parno = c.npar++;
        ret = node(c, parno <= 9 ? NODE_OPEN + parno : NODE_OPEN);
        if (parno > 9) put(c, static_cast<unsigned char>(parno));
    }
    for (;;) {
        int flags = 0;
        size_t br = branch(c, &flags);
        if (br == NO_NODE) return NO_NODE;
        if (ret == NO_NODE)
            ret = br;
        else
            tail(c, ret, br);
        if (!(flags & HAS_WIDTH)) *flagp &= ~HAS_WIDTH;
        *flagp |= flags & STARTS_REP;
        if (*c.pos != '|') break;
        c.pos++;
    }
    size_t ender = node(c, paren ? (parno <= 9 ? NODE_CLOSE + parno : NODE_CLOSE) : NODE_END);
    if (paren && parno > 9) put(c, static_cast<unsigned char>(parno));
    tail(c, ret, ender);
    if (c.code && !c.error)
        for (size_t br = ret; br != NO_NODE; br = next_of(c, br)) op_tail(c, br, ender);
    if (paren) {
        if (*c.pos != ')') return fail(c, RE_ERR_PARENS, "unterminated ()");
        c.pos++;
    } else if (*c.pos != '\0') {
        if (*c.pos == ')') return fail(c, RE_ERR_PARENS, "unmatched ()");
        return fail(c, RE_ERR_INTERNAL, "internal error: junk on end");
    }
    return c.error ? NO_NODE : ret;
}

// One parse of the whole pattern, with the flags of its top level; returns 0 or the error code.
int parse(COMPILE_STATE& c, const char* pattern, int& flags) {
    c.pos = pattern;
    c.npar = 1;
    c.emit = 0;
    c.error = 0;
    put(c, REGEXP_MARKER);
    flags = 0;
    reg(c, false, &flags);
    return c.error;
}

// Fills first_char, anchored and must_text from the finished program.
void analyse(tag_regexp* r, const unsigned char* prog, bool starts_rep) {
    r->first_char = '\0';
    r->anchored = 0;
    r->must_text = nullptr;
    r->must_len = 0;
    const unsigned char* scan = prog + 1;
    unsigned d = distance(scan);
    if (d == 0 || scan[d] != NODE_END) return;  // more than one top-level branch
    scan += 3;
    if (scan[0] == NODE_LITERAL)
        r->first_char = static_cast<char>(scan[3]);
    else if (scan[0] == NODE_TEXT_START)
        r->anchored = 1;
    if (!starts_rep) return;
    const char* longest = nullptr;
    size_t len = 0;
    for (;;) {
        if (scan[0] == NODE_LITERAL) {
            const char* text = reinterpret_cast<const char*>(scan + 3);
            size_t n = std::strlen(text);
            if (n >= len) {
                longest = text;
                len = n;
            }
        }
        d = distance(scan);
        if (d == 0) break;
        scan += d;  // the top-level chain has no backward links
    }
    r->must_text = longest;
    r->must_len = static_cast<int>(len);
}

// ---------------------------------------------------------------------------------------
// Matching

// Class membership of every byte for the classes of CLASS_LETTERS, in the POSIX locale;
// bytes above 127 belong to none.
struct CLASS_TABLE {
    unsigned short bits[256];
    constexpr CLASS_TABLE() : bits() {
        for (int c = 0; c < 128; c++) {
            bool digit = c >= '0' && c <= '9';
            bool upper = c >= 'A' && c <= 'Z';
            bool lower = c >= 'a' && c <= 'z';
            bool alpha = upper || lower;
            bool alnum = alpha || digit;
            bool graph = c > 32 && c < 127;
            bool xdigit = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            bool space = c == ' ' || (c >= '\t' && c <= '\r');
            const bool member[13] = {
                alnum, alpha, c == ' ' || c == '\t', c < 32 || c == 127, digit, graph,
                lower, graph || c == ' ', graph && !alnum, space, upper, xdigit,
                alnum || c == '_'};
            unsigned short b = 0;
            for (int i = 0; i < 13; i++)
                if (member[i]) b = static_cast<unsigned short>(b | (1u << i));
            bits[c] = b;
        }
    }
};
constexpr CLASS_TABLE CLASSES;
constexpr int WORD_CLASS = 12;

bool in_class(unsigned char operand, char ch) {
    unsigned idx = operand & 0x7Fu;
    bool in = idx < 13 && (CLASSES.bits[static_cast<unsigned char>(ch)] >> idx & 1u);
    return (operand & CLASS_NEGATED) ? !in : in;
}

bool is_word(char ch) {
    return CLASSES.bits[static_cast<unsigned char>(ch)] >> WORD_CLASS & 1u;
}

void add_byte(unsigned char* map, unsigned b) {
    map[b >> 3] = static_cast<unsigned char>(map[b >> 3] | (1u << (b & 7)));
}

const unsigned char* next_node(const unsigned char* p);

// Adds to map the bytes with which a match of the chain from scan can begin. Returns true
// when the chain can also get through without consuming a character, or when unsure (a
// node it does not know, or its budget of visited nodes spent). Assertions are stepped
// over, which only ever adds bytes.
bool start_bytes(const unsigned char* scan, unsigned char* map, int& budget) {
    while (scan) {
        if (--budget < 0) return true;
        const unsigned char* opnd = scan + 3;
        const unsigned char* next = next_node(scan);
        switch (scan[0]) {
        case NODE_LITERAL:
            add_byte(map, opnd[0]);
            return false;
        case NODE_ANY:
        case NODE_ANY_BUT:
        case NODE_ANY_OF:
        case NODE_CLASS:
            for (unsigned b = 1; b < 256; b++) {
                char ch = static_cast<char>(b);
                bool in = true;
                if (scan[0] == NODE_CLASS)
                    in = in_class(opnd[0], ch);
                else if (scan[0] != NODE_ANY)
                    in = (std::strchr(reinterpret_cast<const char*>(opnd), ch) != nullptr) ==
                         (scan[0] == NODE_ANY_OF);
                if (in) add_byte(map, b);
            }
            return false;
        case NODE_STAR:
        case NODE_PLUS:
            if (opnd[0] == NODE_WORD_START || opnd[0] == NODE_WORD_END) return true;
            if (start_bytes(opnd, map, budget)) return true;
            if (scan[0] == NODE_PLUS) return false;
            break;
        case NODE_BRANCH:
            if (!next || next[0] != NODE_BRANCH) {
                next = opnd;
                break;
            }
            for (; scan && scan[0] == NODE_BRANCH; scan = next_node(scan))
                if (start_bytes(scan + 3, map, budget)) return true;
            return false;
        case NODE_TEXT_START:
        case NODE_TEXT_END:
        case NODE_WORD_START:
        case NODE_WORD_END:
        case NODE_EMPTY:
        case NODE_BACK:
            break;
        default:
            if (scan[0] >= NODE_OPEN && scan[0] <= NODE_CLOSE + 9) break;  // group marks
            return true;  // NODE_END: an empty match is possible
        }
        scan = next;
    }
    return true;
}

// The map of bytes at which an attempt can succeed; every byte, the NUL included, when a
// match may be empty or the program is too tangled to tell.
void fill_start_map(tag_regexp* r, const unsigned char* prog) {
    std::memset(r->start_map, 0, sizeof r->start_map);
    int budget = 1024;
    if (start_bytes(prog + 1, r->start_map, budget))
        std::memset(r->start_map, 0xFF, sizeof r->start_map);
}

// Whether the chain from a node fails at a position depends on nothing else (there are no
// back references), so failures are remembered for the rest of the call, across attempts,
// in a small direct-mapped cache: a loop that failed from some position is not run again
// from there by a later attempt.
constexpr int MEMO_SLOTS = 64;

struct MATCH_STATE {
    const char* pos;    // current position in the text
    const char* start;  // start of the text
    regmatch* slots;
    int nslots;
    const unsigned char* prog;
    uint64_t memo_used;             // bit i: memo[i] holds a failure
    uint64_t memo[MEMO_SLOTS];      // (position << 16) | node offset
};

const unsigned char* next_node(const unsigned char* p) {
    unsigned d = distance(p);
    if (d == 0) return nullptr;
    return p[0] == NODE_BACK ? p - d : p + d;
}

// How many times the simple node p matches in a row from s.
size_t repeat(const unsigned char* p, const char* s) {
    const char* opnd = reinterpret_cast<const char*>(p + 3);
    switch (p[0]) {
    case NODE_ANY:
        return std::strlen(s);
    case NODE_ANY_OF:
        return std::strspn(s, opnd);
    case NODE_ANY_BUT:
        return std::strcspn(s, opnd);
    case NODE_LITERAL: {
        size_t n = 0;
        while (s[n] != '\0' && s[n] == opnd[0]) n++;
        return n;
    }
    case NODE_CLASS: {
        size_t n = 0;
        while (s[n] != '\0' && in_class(p[3], s[n])) n++;
        return n;
    }
    default:
        re_report("internal error: bad call of regrepeat");
        return 0;
    }
}

int too_deep() {
    re_report("match nested too deep");
    return RE_ERR_MEMORY;
}

// Runs the node chain from scan. Returns 1 on reaching NODE_END, 0 on failure, negative
// on error. The last alternative of a choice is followed in place, not by recursion, so
// depth grows only with the choices still open.
int run_chain(MATCH_STATE& e, const unsigned char* scan, int depth);

int run(MATCH_STATE& e, const unsigned char* scan, int depth) {
    if (depth > RE_MAX_DEPTH) return too_deep();
    if (depth == 0) return run_chain(e, scan, depth);  // once per attempt: nothing to save
    uint64_t key = static_cast<uint64_t>(e.pos - e.start) << 16 |
                   static_cast<uint64_t>(scan - e.prog);
    unsigned slot = static_cast<unsigned>((key * 0x9E3779B97F4A7C15ull) >> 58);
    if ((e.memo_used >> slot & 1u) && e.memo[slot] == key) return 0;
    int rv = run_chain(e, scan, depth);
    if (rv == 0) {
        e.memo[slot] = key;
        e.memo_used |= uint64_t{1} << slot;
    }
    return rv;
}

// The group that the node at `scan` opens or closes: groups 1 to 9 in the opcode, later
// ones in the operand. False for a node that is no group's.
bool group_node(const unsigned char* scan, int& group, bool& open) {
    const int op = scan[0];
    if (op > NODE_OPEN && op <= NODE_OPEN + 9) {
        group = op - NODE_OPEN;
        open = true;
    } else if (op > NODE_CLOSE && op <= NODE_CLOSE + 9) {
        group = op - NODE_CLOSE;
        open = false;
    } else if (op == NODE_OPEN || op == NODE_CLOSE) {
        group = scan[3];
        open = op == NODE_OPEN;
    } else {
        return false;
    }
    return true;
}

bool may_open(const unsigned char* alt, char c) {
    return alt[0] != NODE_LITERAL || static_cast<char>(alt[3]) == c;
}

// The current position lives in a register here and in e.pos only around calls; it is
// left in e.pos at the end of a successful match.
__attribute__((always_inline)) inline int run_chain(MATCH_STATE& e, const unsigned char* scan,
                                                    int depth) {
    const char* pos = e.pos;
    while (scan) {
        const char* opnd = reinterpret_cast<const char*>(scan + 3);
        int op = scan[0];
        switch (op) {
        case NODE_END:
            e.pos = pos;
            return 1;
        case NODE_TEXT_START:
            if (pos != e.start) return 0;
            break;
        case NODE_TEXT_END:
            if (*pos != '\0') return 0;
            break;
        case NODE_ANY:
            if (*pos == '\0') return 0;
            pos++;
            break;
        case NODE_ANY_OF:
            if (*pos == '\0' || !std::strchr(opnd, *pos)) return 0;
            pos++;
            break;
        case NODE_ANY_BUT:
            if (*pos == '\0' || std::strchr(opnd, *pos)) return 0;
            pos++;
            break;
        case NODE_LITERAL: {
            size_t i = 0;
            for (; opnd[i] != '\0'; i++)  // stops at the text's NUL too: it never equals
                if (pos[i] != opnd[i]) return 0;
            pos += i;
            break;
        }
        case NODE_CLASS:
            if (*pos == '\0' || !in_class(scan[3], *pos)) return 0;
            pos++;
            break;
        case NODE_WORD_START:
            if (!is_word(*pos) || (pos != e.start && is_word(pos[-1]))) return 0;
            break;
        case NODE_WORD_END:
            if (is_word(*pos)) return 0;
            break;
        case NODE_EMPTY:
        case NODE_BACK:
            break;
        case NODE_BRANCH: {
            const unsigned char* next = next_node(scan);
            // Alternatives that open with a literal of another first character cannot
            // match here. They are passed over, and the last one that can goes on in
            // place: only a real choice costs a call.
            while (next && next[0] == NODE_BRANCH) {
                if (may_open(scan + 3, *pos)) {
                    const unsigned char* later = next;
                    while (later && later[0] == NODE_BRANCH && !may_open(later + 3, *pos))
                        later = next_node(later);
                    if (!later || later[0] != NODE_BRANCH) break;
                    e.pos = pos;
                    int rv = run(e, scan + 3, depth + 1);
                    if (rv != 0) return rv;
                }
                scan = next;
                next = next_node(scan);
            }
            scan += 3;
            continue;
        }
        case NODE_STAR:
        case NODE_PLUS: {
            const unsigned char* next = next_node(scan);
            char look = (next && next[0] == NODE_LITERAL) ? static_cast<char>(next[3]) : '\0';
            size_t min = op == NODE_STAR ? 0 : 1;
            const char* save = pos;
            size_t n = repeat(scan + 3, save);
            if (n < min) return 0;
            for (; n > min; n--) {
                if (look == '\0' || save[n] == look) {
                    e.pos = save + n;
                    int rv = run(e, next, depth + 1);
                    if (rv != 0) return rv;
                }
            }
            pos = save + min;  // the shortest count goes on in place
            if (look != '\0' && *pos != look) return 0;
            scan = next;
            continue;
        }
        default: {
            int group;
            bool open;
            if (!group_node(scan, group, open)) {
                re_report("regexp corruption");
                return RE_ERR_INTERNAL;
            }
            // Positions are taken on the way back out of a successful match, so a group
            // that matched several times keeps its last match. Without a slot to fill
            // there is nothing to wait for.
            if (!e.slots || group >= e.nslots) break;
            e.pos = pos;
            int rv = run(e, next_node(scan), depth + 1);
            if (rv > 0) {
                regmatch& m = e.slots[group];
                int off = static_cast<int>(pos - e.start);
                if (open && m.begin == -1) m.begin = off;
                if (!open && m.end == -1) m.end = off;
            }
            return rv;
        }
        }
        scan = next_node(scan);
    }
    re_report("corrupted pointers");
    return RE_ERR_INTERNAL;
}

int attempt(MATCH_STATE& e, const unsigned char* prog, const char* at) {
    for (int i = 0; i < e.nslots; i++) e.slots[i] = regmatch{-1, -1};
    e.pos = at;
    int rv = run(e, prog + 1, 0);
    if (rv > 0 && e.nslots > 0) {
        if (e.pos - e.start > INT_MAX) {  // offsets would not fit in a slot
            for (int i = 0; i < e.nslots; i++) e.slots[i] = regmatch{-1, -1};
            re_report("text too long for match offsets");
            return RE_ERR_ARGUMENT;
        }
        e.slots[0].begin = static_cast<int>(at - e.start);
        e.slots[0].end = static_cast<int>(e.pos - e.start);
    }
    return rv;
}

}  // namespace

int re_comp_w(tag_regexp** out, const char* pattern) {
    if (!out) {
        re_report("Invalid out regexp pointer");
        return RE_ERR_ARGUMENT;
    }
    if (!pattern) {
        re_report("Invalid expression");
        return RE_ERR_ARGUMENT;
    }
    COMPILE_STATE c{};
    c.code = nullptr;
    int flags = 0;
    int rv = parse(c, pattern, flags);
    if (rv != 0) return rv;
    if (c.emit >= RE_MAX_PROGRAM) {
        re_report("regexp too big");
        return RE_ERR_TOO_BIG;
    }
    size_t size = c.emit;
    size_t block = offsetof(tag_regexp, program) + size;
    if (block < sizeof(tag_regexp)) block = sizeof(tag_regexp);
    tag_regexp* r = static_cast<tag_regexp*>(re_malloc(block));
    if (!r) {
        re_report("out of space");
        return RE_ERR_MEMORY;
    }
    c.code = reinterpret_cast<unsigned char*>(r->program);
    c.cap = size;
    parse(c, pattern, flags);
    if (c.error == 0 && c.emit != size) fail(c, RE_ERR_INTERNAL, "internal error: size mismatch");
    if (c.error != 0) {
        re_cfree(r);
        return c.error;
    }
    analyse(r, c.code, flags & STARTS_REP);
    fill_start_map(r, c.code);
    r->nsub = c.npar;
    *out = r;
    return 0;
}

int re_exec_w(const tag_regexp* r, const char* text, int nmatch, regmatch* pmatch) {
    if (!r || !text) {
        re_report("NULL argument to regexec");
        return RE_ERR_ARGUMENT;
    }
    const unsigned char* prog = reinterpret_cast<const unsigned char*>(r->program);
    if (prog[0] != REGEXP_MARKER) {
        re_report("corrupted regexp");
        return RE_ERR_ARGUMENT;
    }
    MATCH_STATE e;
    e.start = text;
    e.prog = prog;
    e.memo_used = 0;
    e.slots = pmatch;
    e.nslots = pmatch && nmatch > 0 ? nmatch : 0;
    for (int i = 0; i < e.nslots; i++) pmatch[i] = regmatch{-1, -1};
    if (r->must_text) {
        bool found = r->must_len == 1 ? std::strchr(text, r->must_text[0]) != nullptr
                                      : std::strstr(text, r->must_text) != nullptr;
        if (!found) return 0;
    }
    if (r->anchored) return attempt(e, prog, text);
    if (r->first_char != '\0') {
        for (const char* s = text; (s = std::strchr(s, r->first_char)) != nullptr; s++) {
            int rv = attempt(e, prog, s);
            if (rv != 0) return rv;
        }
        return 0;
    }
    const char* s = text;
    do {
        unsigned char ch = static_cast<unsigned char>(*s);
        if (!(r->start_map[ch >> 3] >> (ch & 7) & 1u)) continue;
        int rv = attempt(e, prog, s);
        if (rv != 0) return rv;
    } while (*s++ != '\0');
    return 0;
}

int re_nsubexp(const tag_regexp* r) {
    if (!r) {
        re_report("NULL argument to re_nsubexp");
        return -1;
    }
    if (static_cast<unsigned char>(r->program[0]) != REGEXP_MARKER) {
        re_report("corrupted regexp");
        return -1;
    }
    return r->nsub;
}

void re_free(tag_regexp* r) { re_cfree(r); }
