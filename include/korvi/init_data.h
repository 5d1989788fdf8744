// Layer lib/records (sources in lib/records/, headers public here): the records that the init
// data file carries and that the client and the application share: init data, host,
// coprocessors, preferences, proxy settings. Each reads and writes itself through lib/xml; the
// layer may use lib/base, lib/os and lib/xml, and applications see the records, not the parser.
//
// The init data file ("init_data.xml"): everything the client tells an application about its
// run. The same reader and writer serve both sides, so their formats are the contract between
// them. A hostile or truncated file makes the reader fail, never overrun a field.
#pragma once

#include "korvi/host_info.h"
#include "korvi/preferences.h"
#include "korvi/proxy_info.h"

#include <cstdio>

struct APP_INIT_DATA {
    int major_version;
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // The project's preferences as a whole element, start and end tag included; owned by the
    // record (malloc'd), or null.
    char* project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];  // unescaped
    char team_name[256];  // unescaped
    char project_dir[256];
    char korvi_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];
    int slot;
    int client_pid;  // 0 if not given
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;
    bool using_sandbox;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int gpu_device_num;        // -1: none
    int gpu_opencl_dev_index;  // -1: none
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;
    int shm_key;  // -1: the shared area is the file "korvi_mmap_file"
    double wu_cpu_time;

    // A cleared record (see clear).
    APP_INIT_DATA();
    ~APP_INIT_DATA();
    // Value copies: every field, with a private duplicate of project_preferences.
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);

    // Numbers 0, strings empty, flags false, gpu_device_num and gpu_opencl_dev_index -1,
    // project_preferences freed and null, host and proxy cleared, preferences at defaults.
    void clear();

private:
    void copy_fields(const APP_INIT_DATA& other);
};

// Reads an init data file into `aid`, which is cleared first (then fraction_done_end is 1
// unless the file says otherwise). Elements may come in any order; unknown ones are skipped.
// Returns 0, ERR_XML_PARSE for a missing root or end tag, or the error of the project
// preferences copy or the global preferences reader; on error `aid` holds what was read.
// Reads `in` byte by byte and never past the end tag of what it has parsed, in time linear in
// its size. A number field that is NaN, infinite or negative is taken as 0; fraction_done_start
// outside [0, 1] as 0 and fraction_done_end outside [start, 1] as 1. A NUL byte in the file is
// ERR_XML_PARSE.
int parse_init_data_file(FILE* in, APP_INIT_DATA& aid);

// Writes `aid` as an init data file in the fixed element order and flushes `out`. Returns 0,
// or ERR_FWRITE if the stream reports a write error (a full disk, for one).
int write_init_data_file(FILE* out, const APP_INIT_DATA& aid);
