// The volunteer's global computing preferences: when work may run, how much CPU, memory, disk
// and network it may use, and how much work to buffer. Reading picks the venue section that
// matches the host's venue and records in a GLOBAL_PREFS_MASK which preferences the input set,
// so that an override can be merged over existing values and a subset written back.
#pragma once

// The records are read and written through the library's XML parser and streams, which an
// application never needs: they are only named here.
namespace korvi {
class MIOFILE;
class XML_PARSER;
}  // namespace korvi

// Window modes of TIME_SPAN::mode.
constexpr int SPAN_ALWAYS = 7000;   // no restriction
constexpr int SPAN_NEVER = 7001;    // never allowed
constexpr int SPAN_BETWEEN = 7002;  // allowed between start and end

// One daily window, in fractional hours 0 to 24; a start after the end spans midnight.
struct TIME_SPAN {
    bool in_use = false;  // the window applies (consulted for weekday entries only)
    double start_hour = 0;
    double end_hour = 0;

    // Whether `hour` lies outside the window; both bounds are allowed.
    bool suspended(double hour) const;
    int mode() const;
};

// Per-weekday windows, index 0 Sunday to 6 Saturday; days outside 0..6 are ignored.
struct WEEK_PREFS {
    TIME_SPAN days[7];

    void set(int day, double start, double end);
    void set(int day, TIME_SPAN* span);
    void unset(int day);
    void clear();
};

// The every-day window (the TIME_SPAN part; its in_use is not consulted) and weekday windows
// that replace it on their day.
struct TIME_PREFS : public TIME_SPAN {
    WEEK_PREFS week;

    TIME_PREFS() { clear(); }
    void clear();
    // Whether work is suspended at `now` (seconds since 1970), judged in local time.
    bool suspended(double now) const;
};

// Which preferences an input set; one flag per masked preference.
struct GLOBAL_PREFS_MASK {
    bool battery_charge_min_pct;
    bool battery_max_temperature;
    bool confirm_before_connecting;
    bool cpu_scheduling_period_minutes;
    bool cpu_usage_limit;
    bool daily_xfer_limit_mb;
    bool daily_xfer_period_days;
    bool disk_interval;
    bool disk_max_used_gb;
    bool disk_max_used_pct;
    bool disk_min_free_gb;
    bool dont_verify_images;
    bool end_hour;
    bool hangup_if_dialed;
    bool idle_time_to_run;
    bool leave_apps_in_memory;
    bool max_bytes_sec_down;
    bool max_bytes_sec_up;
    bool max_cpus;
    bool max_ncpus_pct;
    bool net_end_hour;
    bool net_start_hour;
    bool network_wifi_only;
    bool ram_max_used_busy_pct;
    bool ram_max_used_idle_pct;
    bool run_if_user_active;
    bool run_gpu_if_user_active;
    bool run_on_batteries;
    bool start_hour;
    bool suspend_cpu_usage;
    bool suspend_if_no_recent_input;
    bool vm_max_used_pct;
    bool work_buf_additional_days;
    bool work_buf_min_days;

    GLOBAL_PREFS_MASK() { clear(); }
    void clear();
    // Sets every flag except suspend_cpu_usage, which it clears.
    void set_all();
    bool are_prefs_set() const;
    // Any of the preferences a simple settings view shows.
    bool are_simple_prefs_set() const;
};

struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    TIME_PREFS cpu_hours;
    double cpu_usage_limit;  // percent
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;
    double max_bytes_sec_up;
    int max_cpus;
    double max_ncpus_pct;
    TIME_PREFS net_hours;
    bool network_wifi_only;
    double ram_max_used_busy_fraction;  // 0 to 1; written as a percentage
    double ram_max_used_idle_fraction;
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_fraction;
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool override_file_present;  // written only

    GLOBAL_PREFS();
    // Every preference to its default; mod_time, the source fields, host_specific and
    // override_file_present are left alone.
    void defaults();
    // defaults, then the source fields empty, mod_time 0 and host_specific false.
    void init();
    // The flags an input that names none of them means: all false, except network_wifi_only,
    // which becomes true; run_gpu_if_user_active is left alone.
    void clear_bools();

    // init, clear_bools, then parse_override.
    int parse(korvi::XML_PARSER& xp, const char* host_venue, bool& found_venue, GLOBAL_PREFS_MASK& mask);
    // Reads a global_preferences element over the current values. A venue section whose name
    // equals host_venue replaces everything read before it by the defaults plus its own values,
    // and ends the reading at its end tag. Values out of range are clamped or ignored. Returns
    // 0, or ERR_XML_PARSE if the input ends first (the values read so far stay).
    int parse_override(korvi::XML_PARSER& xp, const char* host_venue, bool& found_venue,
                       GLOBAL_PREFS_MASK& mask);
    // Reads one day_prefs element; ERR_XML_PARSE at end of input or without a valid
    // day_of_week (then nothing is stored).
    int parse_day(korvi::XML_PARSER& xp);
    // parse over the named file; ERR_FOPEN if it cannot be opened.
    int parse_file(const char* filename, const char* host_venue, bool& found_venue);

    // The whole element; always 0.
    int write(korvi::MIOFILE& out) const;
    // Only the preferences whose mask flag is set, plus every weekday window; nothing at all
    // when no flag is set. Always 0.
    int write_subset(korvi::MIOFILE& out, const GLOBAL_PREFS_MASK& mask) const;
    void write_day_prefs(korvi::MIOFILE& out) const;
};
