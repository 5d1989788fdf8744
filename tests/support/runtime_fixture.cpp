#include "tests/support/runtime_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"

using namespace korvi;

using namespace korvi_rt;

void RuntimeFixture::SetUp() {
    char* cwd = getcwd(nullptr, 0);
    old_cwd_ = cwd ? cwd : "/";
    free(cwd);
    char tmpl[] = "/tmp/korvi_rt_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);

    memset(&area_, 0, sizeof(area_));
    shm_.area = &area_;
    app_client_shm = &shm_;
    korvi_disable_timer_thread = false;
    app_min_checkpoint_period = 0;
    options = KORVI_OPTIONS();
    aid.clear();
    aid.fraction_done_start = 0;
    aid.fraction_done_end = 1;
    standalone = false;
    initial_wu_cpu_time = 0;
    last_wu_cpu_time = 0;
    last_checkpoint_cpu_time = 0;
    fraction_done = -1;
    time_until_checkpoint = 300;
    heartbeat_giveup_count = 300;
    finishing = false;
    interrupt_count = 0;
    running_interrupt_count = 0;
    ready_to_checkpoint = false;
    in_critical_section = 0;
    suspend_request = false;
    worker_tid = 0;
    worker_held = false;
    worker_signalled = false;
    exit_claimed = false;
    last_report_sent = false;
    upload_scan_pending = false;
    have_trickle_down = true;
    have_new_trickle_up = false;
    have_new_upload_file = false;
    have_network = false;
    want_network = false;
    bytes_sent = 0;
    bytes_received = 0;
    upload_file_status.clear();
    have_graphics_app = false;
    graphics_app_resolved = false;
    ga_win.pid = 0;
    ga_full.pid = 0;
    timer_callback = nullptr;
    send_web_graphics_url = false;
    send_remote_desktop_addr = false;
    korvi_status.clear();
}

void RuntimeFixture::TearDown() {
    for (GRAPHICS_APP* ga : {&ga_win, &ga_full}) {
        if (ga->pid) kill(ga->pid, SIGKILL);
        ga->pid = 0;
    }
    app_client_shm = nullptr;
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

void RuntimeFixture::ticks(int n) {
    for (int i = 0; i < n; i++) timer_tick();
}

std::string RuntimeFixture::take(MSG_CHANNEL& ch) {
    char buf[MSG_CHANNEL_BUF_SIZE];
    return ch.get_msg(buf) ? std::string(buf) : std::string();
}

void RuntimeFixture::write_file(const std::string& name, const std::string& contents) {
    FILE* f = fopen(name.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fwrite(contents.data(), 1, contents.size(), f);
    fclose(f);
}

std::string RuntimeFixture::read_file(const std::string& name) {
    FILE* f = fopen(name.c_str(), "r");
    if (!f) return "<missing>";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}
