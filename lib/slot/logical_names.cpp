/*
 * Resolves a file name through a soft_link element on the named file's first line, and maps a
 * project URL to a directory under "projects".
 */
#include "korvi/logical_names.h"

#include <cstdio>
#include <cstring>

#include "korvi/error_codes.h"
#include "lib/base/url_utils.h"
#include "lib/os/file_system.h"
#include "lib/xml/xml_text.h"

using namespace korvi;

namespace {

// The first line of the file `name` (at most 511 characters) when it can be read.
bool first_line(const char* name, char* line, int len) {
    FILE* f = korvi_fopen(name, "r");
    if (!f) return false;
    bool ok = fgets(line, len, f) != nullptr;
    fclose(f);
    return ok;
}

}  // namespace

int korvi_resolve_filename(const char* name, char* out, int size) {
    if (!name || !out) return ERR_NULL;
    if (size < 1) return 0;
    // The name itself is the default result: a symlink, a missing or empty file, or a line without
    // soft_link returns 0 with it in place.
    snprintf(out, static_cast<size_t>(size), "%s", name);
    if (is_symlink(name)) return 0;
    char line[512];
    if (!first_line(name, line, sizeof line)) return 0;
    if (strstr(line, "<soft_link>")) parse_str(line, "<soft_link>", out, size);
    return 0;
}

int korvi_resolve_filename_s(const char* name, std::string& out) {
    if (!name) return ERR_NULL;
    out = name;
    if (is_symlink(name)) return 0;
    char line[512];
    if (!first_line(name, line, sizeof line)) return 0;
    // Only the first 511 characters were read, so a tag beyond them goes unnoticed.
    if (strstr(line, "<soft_link>")) parse_str(line, "<soft_link>", out);
    return 0;
}

void url_to_project_dir(const char* url, char* dir) {
    char cut[256];
    snprintf(cut, sizeof cut, "%s", url);
    char buf[256];
    escape_project_url(cut, buf);
    // The caller's buffer needs up to 265 bytes: 9 for "projects/", 255 from buf, 1 for the
    // terminator.
    sprintf(dir, "%s/%s", "projects", buf);
}
