// The job-file reader over arbitrary bytes written as job.xml in a scratch directory: no read
// or write outside a buffer, every task lands in the list its daemon flag names, and what the
// wrapper then builds from a task (its environment block, its words) holds together.
// An output pattern that does not compile ends the wrapper with status 1 by design; in the
// fuzzing build the link wraps the compiler so that such a pattern is replaced by one that
// compiles and the reader goes on, elsewhere kept inputs must not hold one. A first line with
// a link-file tag would send the reader to another file, which is not this target's business.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/base/string_utils.h"
#include "samples/wrapper/job_file.h"
#include "regexp/regexp.h"
#include "tests/support/test_files.h"

using namespace korvi;

#ifdef KORVI_FUZZ_DRIVER
extern "C" int __real__Z9re_comp_wPP10tag_regexpPKc(tag_regexp** out, const char* pattern);

extern "C" int __wrap__Z9re_comp_wPP10tag_regexpPKc(tag_regexp** out, const char* pattern) {
    const int retval = __real__Z9re_comp_wPP10tag_regexpPKc(out, pattern);
    if (retval == 0) return 0;
    return __real__Z9re_comp_wPP10tag_regexpPKc(out, "x");
}
#endif

namespace job_file_fuzz {

JOB job;

void clear_job() { job.clear(); }

// A private scratch directory for this process, removed at exit.
const std::string& scratch() {
    static const TEMP_DIR dir("korvi_job_fuzz");
    return dir.path;
}

void check_task(const TASK& task, bool daemon) {
    FUZZ_CHECK(task.daemon == daemon);
    const int count = static_cast<int>(task.env_vars.size());
    char** env = nullptr;
    TASK copy = task;  // set_up_env_vars is not const
    copy.set_up_env_vars(&env, count);
    FUZZ_CHECK(env != nullptr && env[count] == nullptr);
    for (int i = 0; i < count; i++) FUZZ_CHECK(strcmp(env[i], task.env_vars[i].c_str()) == 0);
    delete[] env;
    parse_command_line(task.command_line);
}

int run(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.substr(0, bytes.find('\n')).find("<soft_link>") != std::string::npos) return 0;

    const std::string dir = scratch();
    FILE* f = fopen((dir + "/job.xml").c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    FUZZ_CHECK(fclose(f) == 0);
    char* cwd = getcwd(nullptr, 0);
    FUZZ_CHECK(cwd != nullptr && chdir(dir.c_str()) == 0);

    clear_job();
    JOB_FILE_FAULT fault;
    parse_job_file(job, fault, [](const std::string&) {});
    FUZZ_CHECK(chdir(cwd) == 0);
    free(cwd);

    for (const TASK& task : job.tasks) check_task(task, false);
    for (const TASK& task : job.daemons) check_task(task, true);
    for (tag_regexp* re : job.zip_patterns) FUZZ_CHECK(re_nsubexp(re) >= 1);
    clear_job();
    return 0;
}

}  // namespace job_file_fuzz

KORVI_FUZZ_ENTRY(job_file_fuzz::run)
