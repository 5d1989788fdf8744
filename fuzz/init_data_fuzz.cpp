// The init data reader over arbitrary bytes: every text field stays terminated within its
// array, the deep copy stands on its own, and the writer's text of whatever was read can be
// read again. (The text does not round-trip exactly: the unescaped fields are written as
// they stand and project preferences gain a frame on each pass, which peers rely on.)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "korvi/init_data.h"
#include "tests/support/init_data_text.h"

using namespace korvi;

namespace init_data_fuzz {

std::string write_text(const APP_INIT_DATA& aid) {
    std::string text;
    FUZZ_CHECK(write_init_data_text(aid, text));
    return text;
}

template <size_t N>
void check_terminated(const char (&field)[N]) {
    FUZZ_CHECK(strnlen(field, N) < N);
}

void check_fields(const APP_INIT_DATA& aid) {
    check_terminated(aid.app_name);
    check_terminated(aid.symstore);
    check_terminated(aid.acct_mgr_url);
    check_terminated(aid.user_name);
    check_terminated(aid.team_name);
    check_terminated(aid.project_dir);
    check_terminated(aid.korvi_dir);
    check_terminated(aid.wu_name);
    check_terminated(aid.result_name);
    check_terminated(aid.authenticator);
    check_terminated(aid.gpu_type);
}

int run(const uint8_t* data, size_t size) {
    APP_INIT_DATA aid;
    // What was read before an error stays in the record and is written all the same.
    parse_init_data_text(std::string(reinterpret_cast<const char*>(data), size), aid);
    check_fields(aid);
    APP_INIT_DATA copy(aid);
    aid.clear();
    const std::string text = write_text(copy);
    APP_INIT_DATA again;
    parse_init_data_text(text, again);
    check_fields(again);
    aid = again;
    FUZZ_CHECK(write_text(aid) == write_text(again));
    return 0;
}

}  // namespace init_data_fuzz

KORVI_FUZZ_ENTRY(init_data_fuzz::run)
