// Replays every kept fuzz input, the seed corpora under fuzz/corpus/<name>/ and the inputs that
// once broke a target under fuzz/regressions/<name>/, through the targets' own checks in the
// ordinary build. A broken check aborts with its file and line; the input's path is printed
// just before it runs.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The targets' bodies, without libFuzzer's entry point; each keeps its helpers in a namespace
// of its own, so that they can share this unit.
#include "fuzz/channel_msgs_fuzz.cpp"
#include "fuzz/command_line_fuzz.cpp"
#include "fuzz/init_data_fuzz.cpp"
#include "fuzz/job_file_fuzz.cpp"
#include "fuzz/regexp_fuzz.cpp"
#include "fuzz/xml_escape_fuzz.cpp"
#include "fuzz/xml_parser_fuzz.cpp"
#include "fuzz/xml_text_fuzz.cpp"
#include "fuzz/zip_unpack_fuzz.cpp"

using namespace korvi;

namespace {

struct TARGET {
    const char* name;
    int (*body)(const uint8_t*, size_t);
};

const TARGET TARGETS[] = {
    {"channel_msgs", channel_msgs_fuzz::run},
    {"command_line", command_line_fuzz::run},
    {"init_data", init_data_fuzz::run},
    {"job_file", job_file_fuzz::run},
    {"regexp", regexp_fuzz::run},
    {"xml_escape", xml_escape_fuzz::run},
    {"xml_parser", xml_parser_fuzz::run},
    {"xml_text", xml_text_fuzz::run},
    {"zip_unpack", zip_unpack_fuzz::run},
};

const std::string FUZZ_DIR = std::string(KORVI_TEST_DATA_DIR) + "/../../fuzz";

// The regular files of dir, sorted; none when it does not exist.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> files;
    DIR* d = opendir(dir.c_str());
    if (!d) return files;
    while (dirent* e = readdir(d)) {
        if (e->d_type == DT_REG) files.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

class FuzzReplay : public ::testing::TestWithParam<TARGET> {};

TEST_P(FuzzReplay, KeptInputsPassTheChecks) {
    const TARGET& t = GetParam();
    const std::vector<std::string> seeds = files_in(FUZZ_DIR + "/corpus/" + t.name);
    ASSERT_FALSE(seeds.empty()) << "no seed corpus for " << t.name;
    std::vector<std::string> inputs = seeds;
    const std::vector<std::string> regressions = files_in(FUZZ_DIR + "/regressions/" + t.name);
    inputs.insert(inputs.end(), regressions.begin(), regressions.end());
    for (const std::string& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fprintf(stderr, "replaying %s\n", path.c_str());
        EXPECT_EQ(t.body(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(TARGETS),
                         [](const ::testing::TestParamInfo<TARGET>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
