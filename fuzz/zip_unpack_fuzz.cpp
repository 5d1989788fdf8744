// korvi_zip unpacking arbitrary bytes as an archive into a scratch target directory: whatever
// the archive holds, nothing appears beside or above the target, and no symbolic link inside
// it points out of it. Mutated bytes seldom keep a zip valid, so an input that begins with
// "members\n" is instead a list of members, one a line: a type letter (f file, x executable,
// d directory, l symbolic link), the name, and after a tab the contents or the link target;
// the archive is built from it before unpacking.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <minizip/zip.h>

#include "archive/korvi_zip.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/test_files.h"

namespace zip_unpack_fuzz {

// Removes path and everything below it, never following a symbolic link; directories are
// made searchable first, since members may carry any permission bits.
void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        for (const std::string& n : entries(path)) remove_tree(path + "/" + n);
        FUZZ_CHECK(rmdir(path.c_str()) == 0);
    } else {
        FUZZ_CHECK(unlink(path.c_str()) == 0);
    }
}

// Whether the link target `target`, found in directory `rel_dir` (relative to the unpack
// root, "" for the root itself), stays within the root when resolved by name alone.
bool link_stays_inside(const std::string& rel_dir, const std::string& target) {
    if (target.empty() || target[0] == '/') return false;
    std::vector<std::string> parts;
    const std::string path = rel_dir.empty() ? target : rel_dir + "/" + target;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(pos, slash - pos);
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = slash + 1;
    }
    return true;
}

// Checks every symbolic link below root + "/" + rel_dir.
void check_links(const std::string& root, const std::string& rel_dir) {
    const std::string dir = rel_dir.empty() ? root : root + "/" + rel_dir;
    chmod(dir.c_str(), 0700);
    for (const std::string& n : entries(dir)) {
        const std::string rel = rel_dir.empty() ? n : rel_dir + "/" + n;
        const std::string full = root + "/" + rel;
        struct stat st;
        FUZZ_CHECK(lstat(full.c_str(), &st) == 0);
        if (S_ISLNK(st.st_mode)) {
            std::vector<char> target(st.st_size + 2);
            const ssize_t len = readlink(full.c_str(), target.data(), target.size() - 1);
            FUZZ_CHECK(len >= 0);
            FUZZ_CHECK(link_stays_inside(rel_dir, std::string(target.data(), len)));
        } else if (S_ISDIR(st.st_mode)) {
            check_links(root, rel);
        }
    }
}

// A private scratch directory for this process, removed at exit.
const std::string& scratch() {
    static const TEMP_DIR dir("korvi_zip_fuzz");
    return dir.path;
}

// Writes the archive that the member list `spec` describes; false when minizip refuses it.
bool build_archive(const std::string& path, const std::string& spec) {
    zipFile zf = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zf) return false;
    size_t pos = 0;
    bool ok = true;
    for (int count = 0; ok && pos < spec.size() && count < 16;) {
        size_t nl = spec.find('\n', pos);
        if (nl == std::string::npos) nl = spec.size();
        const std::string line = spec.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.size() < 2) continue;
        ++count;
        const char type = line[0];
        const size_t tab = line.find('\t');
        std::string name = line.substr(1, tab == std::string::npos ? std::string::npos : tab - 1);
        const std::string body = tab == std::string::npos ? "" : line.substr(tab + 1);
        unsigned mode;
        switch (type) {
        case 'd': mode = 0040755; break;
        case 'l': mode = 0120777; break;
        case 'x': mode = 0100755; break;
        default: mode = 0100644; break;
        }
        if (type == 'd' && (name.empty() || name.back() != '/')) name += '/';
        zip_fileinfo info = {};
        info.tmz_date.tm_mday = 1;
        info.tmz_date.tm_year = 1980;
        info.external_fa = static_cast<uLong>(mode) << 16;
        // Made on a Unix host (3), so that the mode bits count.
        ok = zipOpenNewFileInZip4_64(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                     type == 'd' ? 0 : Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0,
                                     -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                     3 << 8 | 20, 0, 0) == ZIP_OK &&
             (body.empty() || zipWriteInFileInZip(zf, body.data(), static_cast<unsigned>(body.size())) == ZIP_OK) &&
             zipCloseFileInZip(zf) == ZIP_OK;
    }
    return zipClose(zf, nullptr) == ZIP_OK && ok;
}

int run(const uint8_t* data, size_t size) {
    // Layout: <scratch>/in.zip and <scratch>/out/target; a member that climbs one or two
    // levels would land in out/ or beside in.zip.
    const std::string base = scratch();
    const std::string archive = base + "/in.zip";
    const std::string out = base + "/out";
    const std::string target = out + "/target";

    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::string prefix = "members\n";
    if (bytes.compare(0, prefix.size(), prefix) == 0) {
        if (!build_archive(archive, bytes.substr(prefix.size()))) {
            unlink(archive.c_str());
            return 0;
        }
    } else {
        FILE* f = fopen(archive.c_str(), "wb");
        FUZZ_CHECK(f != nullptr);
        FUZZ_CHECK(fwrite(data, 1, size, f) == size);
        FUZZ_CHECK(fclose(f) == 0);
    }
    FUZZ_CHECK(mkdir(out.c_str(), 0700) == 0);

    korvi_zip(ZIP_UNPACK, archive, target);

    FUZZ_CHECK((entries(base) == std::set<std::string>{"in.zip", "out"}));
    const std::set<std::string> in_out = entries(out);
    FUZZ_CHECK(in_out.empty() || (in_out == std::set<std::string>{"target"}));
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) {
        FUZZ_CHECK(S_ISDIR(st.st_mode));
        check_links(target, "");
    }
    remove_tree(out);
    FUZZ_CHECK(unlink(archive.c_str()) == 0);
    return 0;
}

}  // namespace zip_unpack_fuzz

KORVI_FUZZ_ENTRY(zip_unpack_fuzz::run)
