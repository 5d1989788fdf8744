// Logical file names: an application names its files by fixed logical names, and the client
// provides each in the slot directory as a symbolic link or as a link file whose first line
// holds <soft_link>physical path</soft_link>. Resolution never fails except for a null name: a
// missing, unreadable or ordinary file leaves the logical name as the physical one.
#pragma once

#include <string>

// Writes the physical path of `name` to out (cut to size - 1 characters). A symbolic link
// resolves to its own name (opening it follows the link). A file whose first line (at most 511
// characters) holds "<soft_link>" and a '<' after its value resolves to that value,
// whitespace-stripped and entity-decoded. 0, or ERR_NULL for a null name or output buffer
// (nothing is written when size < 1).
// C linkage: korvi/korvi.h offers it to C.
extern "C" int korvi_resolve_filename(const char* name, char* out, int size);
// The same into a string; a path from a link file is cut at 1023 characters.
int korvi_resolve_filename_s(const char* name, std::string& out);

// "projects/" followed by the project address made safe for a file name. The caller's dir must
// hold at least 265 bytes; addresses longer than 255 characters are cut first.
void url_to_project_dir(const char* url, char* dir);
