/*
 * Checks how a name resolves through a link file, whose first line holds a soft_link element with
 * the real path, and how a project address becomes a directory name. The fixture tests write small
 * files and pass their paths to resolve(), which runs the string and the buffer resolver on the
 * same name. A file that does not qualify as a link resolves to its own path, still with return
 * code 0.
 */
#include "korvi/logical_names.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "korvi/error_codes.h"
#include "tests/support/test_files.h"

namespace {

class LogicalNames : public testing::Test {
protected:
    TEMP_DIR dir{"korvi_names"};
    std::string path(const char* name) const { return dir.file(name); }
    // Its path.
    std::string write(const char* name, const std::string& content) const {
        dir.write(name, content);
        return path(name);
    }
    // Both resolvers, which must agree for paths under 1024 characters.
    std::string resolve(const std::string& name, int size = 1024) const {
        std::string s;
        EXPECT_EQ(korvi_resolve_filename_s(name.c_str(), s), 0);
        std::vector<char> buf(static_cast<size_t>(size));
        EXPECT_EQ(korvi_resolve_filename(name.c_str(), buf.data(), size), 0);
        // A smaller buffer cuts the value, so the two results are compared only at full size.
        if (size >= 1024) {
            EXPECT_EQ(s, std::string(buf.data()));
        }
        return buf.data();
    }
};

TEST_F(LogicalNames, LinkFilesAndPlainFiles) {
    const std::string missing = path("graphics_app");
    EXPECT_EQ(resolve(missing), missing);

    // Blanks around the value are trimmed, and a relative target comes back as written, not joined
    // to the link file's directory.
    std::string link =
        write("in", "<soft_link>  ../../projects/example/in_1 \t</soft_link>\nrest\n");
    EXPECT_EQ(resolve(link), "../../projects/example/in_1");
    link = write("amp", "<soft_link>/abs/a&amp;b</soft_link>");  // no newline: still a line
    EXPECT_EQ(resolve(link), "/abs/a&b");
    link = write("bom", "\xEF\xBB\xBF<soft_link>../in_2</soft_link>\r\n");
    EXPECT_EQ(resolve(link), "../in_2");

    struct CASE { const char* name; std::string content; };
    // The explicit length 26 (2 + 11 + 1 + 12) keeps the leading NUL from ending that string at
    // once.
    const CASE same[] = {
        {"data", "12 34 56\n<soft_link>x</soft_link>\n"},       // link on the second line
        {"bytes", std::string("\x00\xFF<soft_link>y</soft_link>", 26)},
        {"noclose", "<soft_link>never closed\n</soft_link>\n"},  // no '<' on the first line
        {"empty", ""},
    };
    for (const CASE& c : same) {
        std::string p = write(c.name, c.content);
        EXPECT_EQ(resolve(p), p) << c.name;
    }

    std::string unreadable = write("secret", "<soft_link>z</soft_link>\n");
    chmod(unreadable.c_str(), 0);
    if (access(unreadable.c_str(), R_OK) != 0) {  // root reads it anyway
        EXPECT_EQ(resolve(unreadable), unreadable);
    }
}

TEST_F(LogicalNames, SymbolicLinkResolvesToItself) {
    std::string target = write("target", "<soft_link>elsewhere</soft_link>\n");
    std::string link = path("job.xml");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(resolve(link), link);
    std::string dangling = path("dangling");
    ASSERT_EQ(symlink("/nonexistent/x", dangling.c_str()), 0);
    EXPECT_EQ(resolve(dangling), dangling);
}

TEST_F(LogicalNames, CutsAndNulls) {
    std::string link = write("long", "<soft_link>" + std::string(40, 'p') + "</soft_link>\n");
    EXPECT_EQ(resolve(link, 16), std::string(15, 'p'));
    // 11 + 480 + 12 = 503 characters, closing tag included, fit in the 511 read; with 600 the
    // closing tag lies beyond them.
    link = write("vlong", "<soft_link>" + std::string(480, 'p') + "</soft_link>\n");
    EXPECT_EQ(resolve(link), std::string(480, 'p'));
    link = write("toolong", "<soft_link>" + std::string(600, 'p') + "</soft_link>\n");
    EXPECT_EQ(resolve(link), link);  // the value runs past the 511 characters read

    char buf[8] = "unset";
    EXPECT_EQ(korvi_resolve_filename(nullptr, buf, sizeof buf), ERR_NULL);
    std::string s;
    EXPECT_EQ(korvi_resolve_filename_s(nullptr, s), ERR_NULL);
    // Size 0 leaves no room even for a terminator, so nothing is written.
    EXPECT_EQ(korvi_resolve_filename("abc", buf, 0), 0);
    EXPECT_STREQ(buf, "unset");
}

}  // namespace

TEST(ProjectDir, EscapedAddress) {
    char dir[300];
    url_to_project_dir("http://a.b/proj/", dir);
    EXPECT_STREQ(dir, "projects/a.b_proj");
    // The scheme goes, and ':', '/' and '~' each become an underscore, hence the two in a row.
    url_to_project_dir("https://x.org:8080/~me", dir);
    EXPECT_STREQ(dir, "projects/x.org_8080__me");
    // The 7 characters of the scheme leave 255 - 7 = 248, and "projects/" adds 9.
    const std::string huge = "http://" + std::string(1000, 'h');
    url_to_project_dir(huge.c_str(), dir);
    EXPECT_EQ(strlen(dir), 9u + 248u);  // cut to 255 before escaping, then the scheme goes
}
