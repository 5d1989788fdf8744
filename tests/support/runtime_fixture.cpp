/*
 * Brings the global runtime state `rt` to one known start before a test and detaches it
 * afterwards. SetUp enters the temporary directory, points `rt` at the zeroed area and then resets
 * its fields one by one. ticks calls timer_tick on the test's own thread, so its effects can be
 * checked as soon as it returns, with take for messages and read_file for files.
 */
#include "tests/support/runtime_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"

using namespace korvi;

using namespace korvi_rt;

// `rt` outlives the fixture, so a value left by one test would reach the next unless it is reset
// here.
void RuntimeFixture::SetUp() {
    ASSERT_TRUE(dir_.enter()) << dir_.path;

    memset(&area_, 0, sizeof(area_));
    shm_.area = &area_;
    rt.app_client_shm = &shm_;
    rt.korvi_disable_timer_thread = false;
    rt.app_min_checkpoint_period = 0;
    rt.options = KORVI_OPTIONS();
    rt.aid.clear();
    rt.aid.fraction_done_start = 0;
    rt.aid.fraction_done_end = 1;
    rt.standalone = false;
    rt.initial_wu_cpu_time = 0;
    rt.last_wu_cpu_time = 0;
    rt.last_checkpoint_cpu_time = 0;
    rt.fraction_done = -1;
    rt.time_until_checkpoint = 300;
    rt.heartbeat_giveup_count = 300;
    rt.finishing = false;
    rt.interrupt_count = 0;
    rt.running_interrupt_count = 0;
    rt.ready_to_checkpoint = false;
    rt.in_critical_section = 0;
    rt.suspend_request = false;
    rt.worker_tid = 0;
    rt.worker_held = false;
    rt.worker_signalled = false;
    rt.exit_claimed = false;
    rt.last_report_sent = false;
    rt.upload_scan_pending = false;
    rt.have_trickle_down = true;
    rt.have_new_trickle_up = false;
    rt.have_new_upload_file = false;
    rt.have_network = false;
    rt.want_network = false;
    rt.bytes_sent = 0;
    rt.bytes_received = 0;
    rt.upload_file_status.clear();
    rt.have_graphics_app = false;
    rt.graphics_app_resolved = false;
    rt.ga_win.pid = 0;
    rt.ga_full.pid = 0;
    rt.timer_callback = nullptr;
    rt.send_web_graphics_url = false;
    rt.send_remote_desktop_addr = false;
    rt.korvi_status.clear();
}

void RuntimeFixture::TearDown() {
    for (GRAPHICS_APP* ga : {&rt.ga_win, &rt.ga_full}) {
        // A pid of 0 stands for no process; kill with 0 would signal the test's own process group.
        if (ga->pid) kill(ga->pid, SIGKILL);
        ga->pid = 0;
    }
    // shm_ goes away with the fixture, while `rt` stays.
    rt.app_client_shm = nullptr;
}

void RuntimeFixture::ticks(int n) {
    for (int i = 0; i < n; i++) timer_tick();
}

std::string RuntimeFixture::take(MSG_CHANNEL& ch) {
    char buf[MSG_CHANNEL_BUF_SIZE];
    return ch.get_msg(buf) ? std::string(buf) : std::string();
}

void RuntimeFixture::write_file(const std::string& name, const std::string& contents) {
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(dir_.write(name, contents)) << name;
}

std::string RuntimeFixture::read_file(const std::string& name) {
    return dir_.exists(name) ? dir_.read(name) : "<missing>";
}
