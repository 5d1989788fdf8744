// Text-level XML helpers for short messages held whole in a buffer, link files and verbatim
// preference blocks: find a tagged value by plain substring search (no nesting), read an
// attribute, escape and unescape, copy or remove an element, cut out a venue. Their cut-off
// lengths are part of the contract; no input makes them write past the stated capacity.
// Lengths are capacities in bytes, terminator included. Tags are passed with their angle
// brackets ("<soft_link>") except where said otherwise.
#pragma once

#include <cstdio>
#include <string>

#include "lib/xml/miofile.h"

namespace korvi {

// Searching a buffer. On false the outputs are untouched (parse_attr excepted).
bool match_tag(const char* buf, const char* tag);
// The number right after the first `tag` (strtol base 0 / strtod; leading blanks allowed,
// anything after the number ignored). False if the tag is missing, no digits follow, the value
// is out of range (int: 32-bit), or for parse_double not finite.
bool parse_int(const char* buf, const char* tag, int& x);
bool parse_double(const char* buf, const char* tag, double& x);
// `name` is the bare element name: <name/> or <name /> give true; <name>N</name> gives N != 0.
bool parse_bool(const char* buf, const char* name, bool& b);
// The text after the first '>' from `tag` on up to the next '<', cut to len - 1 characters,
// then whitespace-stripped and entity-decoded. The string form cuts at 1023 characters.
bool parse_str(const char* buf, const char* tag, char* out, int len);
bool parse_str(const char* buf, const char* tag, std::string& out);
// The double-quoted value after the first occurrence of `name` (a plain substring), cut to
// len - 1; out is emptied first and stays empty when the name or a quote is missing.
void parse_attr(const char* buf, const char* name, char* out, int len);

// & < as entities, bytes 0x80..0xFF and tab/newline/return as &#N; (per byte, decimal), other
// control bytes dropped. Input stops once more than len - 8 bytes are written, so with len >= 8
// the output is at most len - 2 characters. A smaller len is safe too: an escape is written
// only when it fits, and at most the first input byte's output is kept.
void xml_escape(const char* in, char* out, int len);
// The same loop and cut-off, rewriting only bytes 0x80..0xFF.
void non_ascii_escape(const char* in, char* out, int len);
// One pass in place: &lt; &gt; &quot; &apos; &amp;, and &#N; (decimal) or &#xH; (hexadecimal)
// as one byte, the number taken modulo 256; input resumes after the next ';' in the rest of the
// text, or after the digits when no ';' follows. A reference that gives byte 0 ends the text.
// Any other '&' stays as it is. Decoded characters are not looked at again.
void xml_unescape(char* buf);
void xml_unescape(std::string& s);

// The text from the current position up to the line holding `end_tag` (that line is dropped
// whole). Lines are read in pieces of at most 255 characters, so an end tag split across two
// pieces is not seen. 0, or ERR_XML_PARSE at end of input (the MIOFILE-to-string form also
// prints "copy_element_contents(): no end tag"). Buffer forms: a line that does not fit the
// space left (the text stays within len - 2 characters) gives ERR_XML_PARSE, the MIOFILE form
// at once, the FILE form after reading on to the end tag (later lines that fit are kept).
int copy_element_contents(MIOFILE& in, const char* end_tag, std::string& out);
int copy_element_contents(MIOFILE& in, const char* end_tag, char* out, int len);
// Reads byte by byte and stops right after `end_tag`, which is removed; reads nothing beyond.
int copy_element_contents(FILE* in, const char* end_tag, std::string& out);
int copy_element_contents(FILE* in, const char* end_tag, char* out, int len);

// Copies the lines of element `name` (bare name; its start tag already read) into a heap text
// re-framed as "<name>\n" ... "</name>\n"; the caller frees *out with free(). Lines are read
// whole, in time linear in their total. ERR_XML_PARSE at end of input or on a line holding a
// NUL byte, ERR_MALLOC when the text cannot grow; *out is set only on 0.
int dup_element(FILE* in, const char* name, char** out);
// Appends s to the heap text p (null counts as empty), moving p to the new block. On ERR_MALLOC
// the old block is freed and p becomes null.
int strcatdup(char*& p, const char* s);
// `line` holds the line where an unwanted start tag was found: skips lines of `in` up to the
// element's end. Overwrites the tag's '>' in `line`. Attributes in the start tag become part
// of the awaited end tag, so such an element is never found closed. 0 or ERR_XML_PARSE.
int skip_unrecognized(char* line, MIOFILE& in);

// In-place edits; buf must have room for the result.
// Removes start_tag through the first end_tag after it; false (nothing changes) if missing.
bool remove_element(char* buf, const char* start_tag, const char* end_tag);
// Replaces the first occurrence only. At most 4095 characters of the text after it survive.
bool str_replace(char* buf, const char* old_text, const char* new_text);
// The text between start_tag and the next end_tag becomes `replacement`; at most 4095
// characters from end_tag on survive. Nothing changes if either tag is missing.
void replace_element_contents(char* buf, const char* start_tag, const char* end_tag,
                              const char* replacement);
// With a <venue name="NAME"> block in `in`: its contents. Otherwise `in` without any venue
// block (a <venue without </venue> drops the rest). Cut to len - 1 characters.
void extract_venue(const char* in, const char* venue_name, char* out, int len);

// Copies in to out in 1024-byte blocks until a short read; ERR_FWRITE on a short write.
int copy_stream(FILE* in, FILE* out);
// The next line of an in-memory text without its newline, cut to len - 1; cursor moves past
// the newline. Null when no newline remains (a last unterminated line is never returned).
char* sgets(char* buf, int len, char*& cursor);

}  // namespace korvi
