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

// The archive a project ships to its volunteers' machines holds everything the install puts in
// place under one top directory named after the version and platform.
TEST(Install, PackageHoldsTheWrapperToolsRuntimeAndDocuments) {
    if (run("command -v cpack >/dev/null 2>&1") != 0) GTEST_SKIP() << "no cpack";
    char tmpl[] = "/tmp/korvi_package_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(run("cd '" KORVI_BINARY_DIR "' && cpack -G TGZ -B '" + dir + "' >'" + dir +
                  "/log.txt' 2>&1"),
              0)
        << "see " << dir << "/log.txt";
    std::string top = "korvi-" + std::string(KORVI_VERSION) + "-Linux-x86_64";
    ASSERT_EQ(run("cd '" + dir + "' && tar xzf '" + top + ".tar.gz'"), 0);
    for (const char* file :
         {"bin/wrapper", "bin/korvi-slot", "bin/korvi-jobcheck", "lib/libkorvi_runtime.a",
          "lib/libkorvi_lib.a", "lib/pkgconfig/korvi.pc", "include/korvi/runtime/korvi_api.h",
          "share/doc/korvi/README.md", "share/doc/korvi/docs/job_xml.md"}) {
        EXPECT_EQ(access((dir + "/" + top + "/" + file).c_str(), F_OK), 0) << file;
    }
    EXPECT_EQ(access((dir + "/" + top + "/bin/wrapper").c_str(), X_OK), 0);
    EXPECT_EQ(run("rm -rf '" + dir + "'"), 0);
}

}  // namespace
