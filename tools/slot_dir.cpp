/*
 * Makes the directory a run works in and fills it with a copy of a source tree. prepare_slot_dir
 * settles the directory first, then hands over to copy_tree, which calls itself for subdirectories
 * and copy_file for regular files. The first failure ends the whole copy and comes back through
 * the recursion as false, its reason already in error.
 */
#include "tools/slot_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/os/checked_write.h"

namespace {
// Reads errno, so it must run before a close or unlink can change it.
std::string sys_error(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + strerror(errno);
}

// Makes each prefix that ends at a slash, then the whole path: "a/b" gives "a", then "a/b". A
// leading slash yields an empty prefix, which is skipped.
bool make_dirs(const std::string& dir, std::string& error) {
    std::string partial;
    size_t pos = 0;
    while (pos <= dir.size()) {
        size_t slash = dir.find('/', pos);
        if (slash == std::string::npos) slash = dir.size();
        partial = dir.substr(0, slash);
        pos = slash + 1;
        if (partial.empty()) continue;
        // EEXIST also comes back when a plain file has the name, so the stat after the loop has
        // the last word.
        if (mkdir(partial.c_str(), 0775) && errno != EEXIST) {
            error = sys_error("can't make directory", partial);
            return false;
        }
    }
    struct stat sb;
    if (stat(dir.c_str(), &sb) || !S_ISDIR(sb.st_mode)) {
        error = "not a directory: " + dir;
        return false;
    }
    return true;
}

bool copy_file(const std::string& src, const std::string& dst, mode_t mode, std::string& error) {
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error = sys_error("can't read", src);
        return false;
    }
    // A link already in the way is replaced, never written through.
    unlink(dst.c_str());
    // O_EXCL makes this fail if the name was taken again after the unlink, even by a link.
    int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        error = sys_error("can't create", dst);
        close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = sys_error("can't read", src);
            ok = false;
            break;
        }
        // The result is 0 or an errno number, put into errno because sys_error reads it there.
        if (int err = korvi::write_whole_uncounted(out, buf, size_t(n))) {
            errno = err;
            error = sys_error("can't write", dst);
            ok = false;
            break;
        }
    }
    close(in);
    // close can report a late write error. ok is tested second, so out is closed in either case
    // and an earlier reason is kept.
    if (close(out) && ok) {
        error = sys_error("can't write", dst);
        ok = false;
    }
    if (!ok) {
        unlink(dst.c_str());  // a short copy must not pass for the file in the slot
        return false;
    }
    // The umask may have taken bits from the mode given to open; this sets them again.
    fchmodat(AT_FDCWD, dst.c_str(), mode & 07777, 0);
    return true;
}
}  // namespace

bool copy_tree(const std::string& src, const std::string& dst, std::string& error) {
    DIR* d = opendir(src.c_str());
    if (!d) {
        error = sys_error("can't open directory", src);
        return false;
    }
    // Names are gathered first so that the directory is closed before the recursion, and deep
    // trees don't pile up open handles.
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
    }
    closedir(d);
    for (const auto& name : names) {
        std::string s = src + "/" + name, t = dst + "/" + name;
        struct stat sb;
        // lstat, not stat: a link must show up as a link, not as what it points to.
        if (lstat(s.c_str(), &sb)) {
            error = sys_error("can't look at", s);
            return false;
        }
        if (S_ISDIR(sb.st_mode)) {
            if (mkdir(t.c_str(), sb.st_mode & 07777) && errno != EEXIST) {
                error = sys_error("can't make directory", t);
                return false;
            }
            if (!copy_tree(s, t, error)) return false;
        } else if (S_ISLNK(sb.st_mode)) {
            // st_size is only a hint, as some file systems report 0 for links, hence the spare
            // 256. One byte stays free because readlink adds no terminating null.
            std::vector<char> target(sb.st_size + 256);
            ssize_t n = readlink(s.c_str(), target.data(), target.size() - 1);
            if (n < 0) {
                error = sys_error("can't read link", s);
                return false;
            }
            target[n] = 0;
            unlink(t.c_str());
            if (symlink(target.data(), t.c_str())) {
                error = sys_error("can't make link", t);
                return false;
            }
        } else if (S_ISREG(sb.st_mode)) {
            if (!copy_file(s, t, sb.st_mode, error)) return false;
        }
        // Sockets, fifos and devices have no place in a slot; they are passed over.
    }
    return true;
}

bool prepare_slot_dir(std::string& dir, const std::string& from, std::string& error) {
    if (dir.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvi-slot.XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated
        // copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) {
            error = sys_error("can't make a slot directory like", tmpl);
            return false;
        }
        dir = buf.data();
    } else if (!make_dirs(dir, error)) {
        return false;
    }
    if (from.empty()) return true;
    struct stat sb;
    if (stat(from.c_str(), &sb) || !S_ISDIR(sb.st_mode)) {
        error = "not a directory: " + from;
        return false;
    }
    return copy_tree(from, dir, error);
}
