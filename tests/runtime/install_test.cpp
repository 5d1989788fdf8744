// What a project developer does with an installed runtime: install into a prefix, build
// applications against it out of the tree with pkg-config and with CMake's find_package, and
// run them standalone. The installed tree holds the public interface and nothing else.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_files.h"

namespace {

#define SOURCE_DIR KORVI_TEST_DATA_DIR "/../.."


class Install : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the installed libraries of a sanitizer build need the sanitizer runtime";
#endif
        dir_ = tmp_.path;
        prefix_ = dir_ + "/prefix";
        log_ = dir_ + "/log.txt";
        ASSERT_EQ(run_shell("cmake --install '" KORVI_BINARY_DIR "' --prefix '" + prefix_ + "' >'" +
                      log_ + "' 2>&1"),
                  0)
            << read_all(log_);
    }
    // A failed test leaves its tree and log to look at.
    void TearDown() override { tmp_.keep = HasFailure(); }
    // Runs `program` standalone in a fresh directory; its first output line.
    std::string run_standalone(const std::string& program, const std::string& name) {
        std::string slot = dir_ + "/slot_" + name;
        EXPECT_EQ(run_shell("mkdir '" + slot + "'"), 0);
        EXPECT_EQ(run_shell("cd '" + slot + "' && '" + program + "' out.txt >>'" + log_ + "' 2>&1"), 0)
            << read_all(log_);
        EXPECT_EQ(access((slot + "/korvi_finish_called").c_str(), F_OK), 0) << name;
        std::string out = read_all(slot + "/out.txt");
        return out.substr(0, out.find('\n'));
    }
    std::string pkg_config() const {
        return "PKG_CONFIG_PATH='" + prefix_ + "/lib/pkgconfig' pkg-config";
    }
    TEMP_DIR tmp_{"korvi_install"};
    std::string dir_, prefix_, log_;
};

TEST_F(Install, OnlyThePublicInterfaceIsInstalled) {
    EXPECT_EQ(entries(prefix_ + "/include"), std::set<std::string>{"korvi"});
    const std::set<std::string> headers = {
        "korvi_api.h",    "runtime_init.h", "app_calls.h", "error_codes.h",
        "init_data.h",    "host_info.h",    "coprocessors.h", "preferences.h",
        "proxy_info.h",   "logical_names.h", "korvi.h",       "version.h",
    };
    EXPECT_EQ(entries(prefix_ + "/include/korvi"), headers);
    EXPECT_EQ(entries(prefix_ + "/lib"),
              (std::set<std::string>{"cmake", "pkgconfig", "libkorvi_lib.a", "libkorvi_runtime.a"}));
    EXPECT_EQ(access((prefix_ + "/lib/cmake/korvi/korvi-config.cmake").c_str(), F_OK), 0);
    EXPECT_EQ(access((prefix_ + "/lib/cmake/korvi/korvi-config-version.cmake").c_str(), F_OK), 0);
    EXPECT_EQ(access((prefix_ + "/bin/wrapper").c_str(), F_OK), 0);
    for (const char* doc : {"LICENSE", "THIRD_PARTY_NOTICES.md", "README.md"}) {
        EXPECT_EQ(access((prefix_ + "/share/doc/korvi/" + doc).c_str(), F_OK), 0) << doc;
    }
}

// Every name the installed archives define for the linker is one the public header offers:
// the korvi_ calls, the records' members, the error and status texts. Everything else is in
// the library's namespaces (or a template of the standard library), so that it can't clash
// with an application's own names.
TEST_F(Install, TheArchivesDefineOnlyPublicNames) {
    std::string list = dir_ + "/symbols.txt";
    ASSERT_EQ(run_shell("nm -C -g --defined-only '" + prefix_ + "/lib/libkorvi_runtime.a' '" + prefix_ +
                  "/lib/libkorvi_lib.a' >'" + list + "' 2>>'" + log_ + "'"),
              0);
    const std::regex symbol("^[0-9a-f]+ [A-Za-z] (.*)$");
    const std::regex allowed(
        "(korvi_[a-z_]+|korvierror|[a-z_]+_string|parse_init_data_file|write_init_data_file|"
        "proc_type_name(_xml)?|url_to_project_dir)\\(.*|"  // the public free functions
        "korvi_[a-z_]+|"                        // the calls of the C interface
        "[A-Z_]+::.*|"                          // members of the public records
        "(korvi|korvi_rt|std)::.*|"             // the library's namespaces, the standard's
        "(void |bool |[a-z_:<>]+ )?std::.*|"    // standard templates instantiated here
        "(typeinfo|vtable|guard variable) .*|DW\\.ref\\..*");
    std::istringstream in(read_all(list));
    std::string line;
    int names = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, symbol)) continue;
        names++;
        EXPECT_TRUE(std::regex_match(m[1].str(), allowed)) << m[1];
    }
    EXPECT_GT(names, 50);
}

TEST_F(Install, ApplicationsBuildWithPkgConfigAndWithCMake) {
    if (run_shell("command -v pkg-config >/dev/null 2>&1") != 0) GTEST_SKIP() << "no pkg-config";
    EXPECT_EQ(run_shell("test \"$(readlink -f $(" + pkg_config() + " --variable=includedir korvi))\" = '" +
                  prefix_ + "/include'"),
              0)
        << "the include directory is PREFIX/include, which holds korvi/ alone";
    // The example application, and one with helpers named like the library's own.
    struct BUILD { const char* source; const char* exe; };
    for (const BUILD& b : {BUILD{"examples/native_app/main.cpp", "native_app"},
                           BUILD{"tests/consumer/app.cpp", "consumer_pc"}}) {
        std::string build = "g++ -std=c++17 -Wall -Wextra -o '" + dir_ + "/" + b.exe + "' '" +
                            SOURCE_DIR "/" + b.source + "' $(" + pkg_config() +
                            " --cflags --libs korvi) >>'" + log_ + "' 2>&1";
        ASSERT_EQ(run_shell(build), 0) << b.source << ": " << read_all(log_);
    }
    std::string slot = dir_ + "/slot_native";
    ASSERT_EQ(run_shell("mkdir '" + slot + "' && cd '" + slot + "' && ../native_app 20 >/dev/null 2>&1"),
              0);
    EXPECT_EQ(read_all(slot + "/native_app_output.txt"), "counted to 20\n");
    const std::string expected = "counted 3, standalone 1, fopen() failed, time runs";
    EXPECT_EQ(run_standalone(dir_ + "/consumer_pc", "pkg_config"), expected);

    // C, through the C interface, with pkg-config alone.
    ASSERT_EQ(run_shell("gcc -std=c99 -pedantic -Wall -Wextra -Werror -o '" + dir_ + "/c_app' '" SOURCE_DIR
                  "/examples/c_app/main.c' $(" + pkg_config() + " --cflags --libs korvi) >>'" +
                  log_ + "' 2>&1"),
              0)
        << read_all(log_);
    ASSERT_EQ(run_shell("mkdir '" + dir_ + "/slot_c' && cd '" + dir_ + "/slot_c' && ../c_app 20 >/dev/null 2>&1"),
              0);
    EXPECT_EQ(read_all(dir_ + "/slot_c/result.txt"), "counted to 20, suspended 0\n");

    std::string cmake_build = dir_ + "/consumer_build";
    ASSERT_EQ(run_shell("cmake -S '" SOURCE_DIR "/tests/consumer' -B '" + cmake_build +
                  "' -DCMAKE_PREFIX_PATH='" + prefix_ + "' >>'" + log_ + "' 2>&1 && cmake --build '" +
                  cmake_build + "' >>'" + log_ + "' 2>&1"),
              0)
        << read_all(log_);
    EXPECT_EQ(run_standalone(cmake_build + "/consumer_app", "cmake"), expected);
}

// find_package(korvi VERSION) under 1.0: a new minor version may break the interface, so only
// the same minor version with an equal or newer patch level is taken.
TEST_F(Install, VersionFileTakesTheSameMinorVersionOnly) {
    const std::string version_file = prefix_ + "/lib/cmake/korvi/korvi-config-version.cmake";
    const std::string v = KORVI_VERSION;  // MAJOR.MINOR.PATCH
    const std::string minor = v.substr(0, v.rfind('.'));
    const int major = atoi(v.c_str()), minor_n = atoi(v.c_str() + v.find('.') + 1);
    struct CASE { std::string wanted; bool compatible; };
    std::vector<CASE> cases = {
        {v, true},
        {minor, true},
        {std::to_string(major) + "." + std::to_string(minor_n + 1), false},
        {minor + ".999", false},
    };
    if (minor_n > 0) {  // an older minor version: taken only from 1.0 on
        cases.push_back({std::to_string(major) + "." + std::to_string(minor_n - 1) + ".9", major > 0});
    }
    for (const CASE& c : cases) {
        std::string script = dir_ + "/version_check.cmake";
        std::ofstream(script) << "set(PACKAGE_FIND_VERSION " << c.wanted << ")\n"
                              << "string(REPLACE . \";\" parts ${PACKAGE_FIND_VERSION})\n"
                              << "list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)\n"
                              << "list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)\n"
                              << "include(" << version_file << ")\n"
                              << "message(\"${PACKAGE_VERSION_COMPATIBLE}\")\n";
        std::string out = dir_ + "/version_check.txt";
        ASSERT_EQ(run_shell("cmake -P '" + script + "' >'" + out + "' 2>&1"), 0) << read_all(out);
        EXPECT_EQ(read_all(out), c.compatible ? "TRUE\n" : "FALSE\n") << c.wanted;
    }
}

// The installed archives go into a shared object (a plugin, a Python extension) as well as a
// program: they are built position-independent.
TEST_F(Install, ArchivesLinkIntoASharedObject) {
    const std::string plugin = dir_ + "/libplugin.so";
    ASSERT_EQ(run_shell("gcc -shared -fPIC -Wall -o '" + plugin + "' -I'" + prefix_ + "/include' '" SOURCE_DIR
                  "/tests/consumer/plugin.c' -Wl,--no-undefined '" + prefix_ +
                  "/lib/libkorvi_runtime.a' '" + prefix_ + "/lib/libkorvi_lib.a' -lstdc++ -lm "
                  "-pthread >>'" + log_ + "' 2>&1"),
              0)
        << read_all(log_);
    ASSERT_EQ(run_shell("gcc -o '" + dir_ + "/host' '" SOURCE_DIR "/tests/consumer/plugin_host.c' -ldl >>'" +
                  log_ + "' 2>&1"),
              0)
        << read_all(log_);
    ASSERT_EQ(run_shell("'" + dir_ + "/host' '" + plugin + "' >'" + dir_ + "/host.txt' 2>>'" + log_ + "'"), 0)
        << read_all(log_);
    EXPECT_EQ(read_all(dir_ + "/host.txt"), std::string(KORVI_VERSION) + "\n");
}

// The archive a project ships to its volunteers' machines holds everything the install puts in
// place under one top directory named after the version and platform.
TEST(Package, HoldsTheWrapperToolsRuntimeAndDocuments) {
    if (run_shell("command -v cpack >/dev/null 2>&1") != 0) GTEST_SKIP() << "no cpack";
    TEMP_DIR tmp("korvi_package");
    const std::string& dir = tmp.path;
    ASSERT_EQ(run_shell("cd '" KORVI_BINARY_DIR "' && cpack -G TGZ -B '" + dir + "' >'" + dir +
                  "/log.txt' 2>&1"),
              0)
        << read_all(dir + "/log.txt");
    std::string top = "korvi-" + std::string(KORVI_VERSION) + "-Linux-x86_64";
    ASSERT_EQ(run_shell("cd '" + dir + "' && tar xzf '" + top + ".tar.gz'"), 0);
    for (const char* file :
         {"bin/wrapper", "bin/korvi-slot", "bin/korvi-jobcheck", "lib/libkorvi_runtime.a",
          "lib/libkorvi_lib.a", "lib/pkgconfig/korvi.pc", "include/korvi/korvi_api.h",
          "lib/cmake/korvi/korvi-config.cmake",
          "share/doc/korvi/README.md", "share/doc/korvi/docs/job_xml.md",
          "share/doc/korvi/LICENSE", "share/doc/korvi/THIRD_PARTY_NOTICES.md",
          "include/korvi/korvi.h", "include/korvi/version.h"}) {
        EXPECT_EQ(access((dir + "/" + top + "/" + file).c_str(), F_OK), 0) << file;
    }
    EXPECT_EQ(access((dir + "/" + top + "/bin/wrapper").c_str(), X_OK), 0);
    // Shipped without debug information (the build keeps it).
    for (const char* program : {"bin/wrapper", "bin/korvi-slot", "bin/korvi-jobcheck"}) {
        EXPECT_NE(run_shell("readelf -S '" + dir + "/" + top + "/" + program +
                      "' | grep -q '\\.debug_info'"),
                  0)
            << program;
    }
    EXPECT_EQ(run_shell("rm -rf '" + dir + "'"), 0);
}

}  // namespace
