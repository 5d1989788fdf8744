// What a project developer does with an installed runtime: install into a prefix, build the
// example application with pkg-config alone, and run it standalone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#define SOURCE_DIR KORVI_TEST_DATA_DIR "/../.."

int run(const std::string& cmd) {
    int status = system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Install, PkgConfigBuildsANativeApplication) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the installed libraries of a sanitizer build need the sanitizer runtime";
#endif
    if (run("command -v pkg-config >/dev/null 2>&1") != 0) GTEST_SKIP() << "no pkg-config";
    char tmpl[] = "/tmp/korvi_install_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string prefix = dir + "/prefix";
    std::string log = dir + "/log.txt";
    ASSERT_EQ(run("cmake --install '" KORVI_BINARY_DIR "' --prefix '" + prefix + "' >'" + log +
                  "' 2>&1"),
              0);
    EXPECT_EQ(access((prefix + "/include/korvi/runtime/korvi_api.h").c_str(), F_OK), 0);
    if (access(SOURCE_DIR "/samples/wrapper/wrapper.cpp", F_OK) == 0) {
        EXPECT_EQ(access((prefix + "/bin/wrapper").c_str(), F_OK), 0);
    }

    std::string pc = "PKG_CONFIG_PATH=$(dirname $(find '" + prefix +
                     "' -name korvi.pc | head -1)) pkg-config";
    std::string build = "cd '" + dir + "' && g++ -std=c++17 -o native_app '" SOURCE_DIR
                        "/examples/native_app/main.cpp' $(" + pc + " --cflags --libs korvi) >>'" +
                        log + "' 2>&1";
    ASSERT_EQ(run(build), 0) << "see " << log;

    std::string slot = dir + "/slot";
    ASSERT_EQ(run("mkdir '" + slot + "'"), 0);
    EXPECT_EQ(run("cd '" + slot + "' && ../native_app 20 >/dev/null 2>&1"), 0);
    FILE* f = fopen((slot + "/native_app_output.txt").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[64] = "";
    EXPECT_NE(fgets(line, sizeof(line), f), nullptr);
    fclose(f);
    EXPECT_STREQ(line, "counted to 20\n");
    EXPECT_EQ(access((slot + "/korvi_finish_called").c_str(), F_OK), 0);
    EXPECT_EQ(run("rm -rf '" + dir + "'"), 0);
}

}  // namespace
