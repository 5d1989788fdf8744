#include "lib/base/time_utils.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/time.h>

using namespace korvi;

namespace {

// Local-time tests need a fixed zone.
class LocalTime : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_) old_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    bool had_tz_ = false;
    std::string old_tz_;
};

volatile sig_atomic_t alarms = 0;
void on_alarm(int) { alarms = alarms + 1; }

}  // namespace

TEST(TimeFormats, TimediffFormat) {
    struct CASE { double s; const char* text; };
    const CASE cases[] = {
        {59.9, "00:00:59"}, {0, "00:00:00"}, {3661, "01:01:01"}, {90061, "1 days 01:01:01"},
        {-61, "00:-1:-1"},  {3600, "01:00:00"}, {1e30, "106751991167300 days 15:30:07"},
    };
    for (const CASE& c : cases) EXPECT_EQ(timediff_format(c.s), c.text) << c.s;
}

TEST(TimeFormats, SecsToHmsf) {
    char buf[48];
    secs_to_hmsf(3725.5, buf);
    EXPECT_STREQ(buf, "1h02m05s50");
    secs_to_hmsf(0, buf);
    EXPECT_STREQ(buf, "0h00m00s00");
    secs_to_hmsf(1e300, buf);  // saturates instead of an undefined conversion
    EXPECT_STREQ(buf, "596523h14m07s99");
}

TEST_F(LocalTime, CalendarFormats) {
    const double t = 1700000000.25;  // 2023-11-14 22:13:20 UTC
    char buf[32];
    mysql_timestamp(t, buf);
    EXPECT_STREQ(buf, "20231114221320");
    EXPECT_STREQ(time_to_string(t), "14-Nov-2023 22:13:20");
    EXPECT_STREQ(precision_time_to_string(t), "2023-11-14 22:13:20.2500");
    // Truncated, never rounded into the next second.
    EXPECT_STREQ(precision_time_to_string(1700000000.99995), "2023-11-14 22:13:20.9999");
    EXPECT_STREQ(precision_time_to_string(1700000000), "2023-11-14 22:13:20.0000");
}

TEST(Clock, DtimeAndDday) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const double now = dtime();
    EXPECT_NEAR(now, ts.tv_sec + ts.tv_nsec / 1e9, 1.0);
    const double day = dday();
    EXPECT_LE(day, now);
    EXPECT_GT(day, now - 86400);
    EXPECT_EQ(static_cast<long long>(day) % 86400, 0);
}

TEST(Sleep, ShortAndZeroAndNegative) {
    double t0 = dtime();
    korvi_sleep(0);
    korvi_sleep(-5);
    EXPECT_LT(dtime() - t0, 0.5);
    t0 = dtime();
    korvi_sleep(0.2);
    const double took = dtime() - t0;
    EXPECT_GE(took, 0.18);
    EXPECT_LT(took, 2.0);
}

TEST(Sleep, ResumesAfterSignals) {
    struct sigaction sa, old;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;  // no SA_RESTART: every signal cuts the sleep short
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGALRM);
    sigset_t old_mask;
    pthread_sigmask(SIG_UNBLOCK, &unblock, &old_mask);
    struct itimerval it{};
    it.it_interval.tv_usec = 100000;
    it.it_value.tv_usec = 100000;
    alarms = 0;
    ASSERT_EQ(setitimer(ITIMER_REAL, &it, nullptr), 0);

    const double t0 = dtime();
    korvi_sleep(1.5);
    const double took = dtime() - t0;

    struct itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    EXPECT_GE(alarms, 5);
    EXPECT_GE(took, 1.45);
    EXPECT_LT(took, 3.0);
}
