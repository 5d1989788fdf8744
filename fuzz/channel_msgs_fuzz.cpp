// The runtime's handling of the client's messages over arbitrary 1024-byte channel contents,
// flag byte set and no terminator promised: taking a message never reads past its channel,
// the heartbeat handler keeps only finite sizes, the control handler only records requests
// (with the runtime acting on them, inside a critical section, so that nothing ends the
// process), a whole timer tick takes every incoming channel (trickle-down too), and a
// graphics request decodes into its bounded fields. The input is the channel text; what it
// does not cover is left non-NUL.
#include <cmath>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "lib/slot/channels.h"
#include "korvi/runtime_init.h"
#include "runtime/runtime_state.h"
#include "runtime/timer_thread.h"

using namespace korvi;
using namespace korvi_rt;

namespace channel_msgs_fuzz {

void fill(MSG_CHANNEL& ch, const uint8_t* data, size_t size) {
    memset(ch.buf, 'A', sizeof(ch.buf));
    memcpy(ch.buf + 1, data, std::min(size, sizeof(ch.buf) - 1));
    ch.buf[0] = 1;
}

void reset_status() {
    rt.korvi_status.clear();
    korvi_rt::rt.suspend_request = false;
}

void control(SHARED_AREA& area, const uint8_t* data, size_t size, bool act) {
    reset_status();
    korvi_rt::rt.options = KORVI_OPTIONS();
    korvi_rt::rt.options.handle_control_msgs = 1;
    korvi_rt::rt.options.act_on_control_msgs = act;
    korvi_rt::rt.in_critical_section = act ? 1 : 0;
    fill(area.control_request, data, size);
    char buf[MSG_CHANNEL_BUF_SIZE];
    FUZZ_CHECK(area.control_request.get_msg(buf));
    handle_control_msg(buf);
    FUZZ_CHECK(rt.korvi_status.suspended == 0 || rt.korvi_status.suspended == 1);
    korvi_rt::rt.in_critical_section = 0;
}

int run(const uint8_t* data, size_t size) {
    // A lone channel on the heap: a read past its 1024 bytes shows at once.
    std::unique_ptr<MSG_CHANNEL> lone(new MSG_CHANNEL);
    fill(*lone, data, size);
    char msg[MSG_CHANNEL_BUF_SIZE];
    FUZZ_CHECK(lone->get_msg(msg));
    FUZZ_CHECK(strlen(msg) <= static_cast<size_t>(MSG_CHANNEL_TEXT_MAX));
    FUZZ_CHECK(!lone->has_msg());

    static std::unique_ptr<SHARED_AREA> area(new SHARED_AREA);
    static APP_CLIENT_SHM shm;
    shm.area = area.get();
    rt.app_client_shm = &shm;
    shm.reset_msgs();

    reset_status();
    fill(area->heartbeat, data, size);
    handle_heartbeat_msg();
    FUZZ_CHECK(!area->heartbeat.has_msg());
    FUZZ_CHECK(std::isfinite(rt.korvi_status.wss.load()) && std::isfinite(rt.korvi_status.max_wss.load()));

    control(*area, data, size, false);
    control(*area, data, size, true);

    // One whole tick over every incoming channel at once, trickle-down included; the tick
    // count stays off the once-a-second work, which may end the process.
    reset_status();
    korvi_rt::rt.options = KORVI_OPTIONS();
    korvi_rt::rt.options.watch_heartbeat = 1;
    korvi_rt::rt.options.receive_trickle_downs = 1;
    korvi_rt::rt.options.handle_control_msgs = 1;
    korvi_rt::rt.interrupt_count = 1;
    fill(area->heartbeat, data, size);
    fill(area->trickle_down, data, size);
    fill(area->control_request, data, size);
    fill(area->graphics_request, data, size);
    timer_tick();
    FUZZ_CHECK(!area->heartbeat.has_msg() && !area->trickle_down.has_msg());
    FUZZ_CHECK(!area->control_request.has_msg());

    GRAPHICS_MSG m;
    shm.decode_graphics_msg(msg, m);
    FUZZ_CHECK(m.mode >= 0 && m.mode < NGRAPHICS_MSGS);
    FUZZ_CHECK(strnlen(m.window_station, sizeof(m.window_station)) < sizeof(m.window_station));
    FUZZ_CHECK(strnlen(m.desktop, sizeof(m.desktop)) < sizeof(m.desktop));
    FUZZ_CHECK(strnlen(m.display, sizeof(m.display)) < sizeof(m.display));
    return 0;
}

}  // namespace channel_msgs_fuzz

KORVI_FUZZ_ENTRY(channel_msgs_fuzz::run)
