// The host description as the client measured it: time zone, network identity, CPU, benchmark
// results, memory, disk, operating system, GPUs and the CPU's OpenCL properties. Reading never
// clears the record first: elements that do not occur keep their values.
#pragma once

#include "korvi/coprocessors.h"

#include <cstdio>

struct HOST_INFO {
    int timezone;
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // space-separated, lower case
    double p_fpops;
    double p_iops;
    double p_membw;
    double p_calculated;
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];  // written only
    char virtualbox_version[256];
    COPROCS coprocs;
    bool cpu_opencl_prop_present;
    OPENCL_DEVICE_PROP cpu_opencl_prop;

    HOST_INFO() { clear_host_info(); }
    // Zeroes the fields above except coprocs and cpu_opencl_prop, which it leaves alone.
    void clear_host_info();

    // Reads the body of a host_info element whose start tag was just returned. Benchmark values
    // are stored as absolute values. With only_benchmarks, only p_fpops, p_iops, p_membw,
    // p_calculated and p_vm_extensions_disabled are taken. Returns 0, or ERR_XML_PARSE if the
    // input ends before "/host_info".
    int parse(korvi::XML_PARSER& xp, bool only_benchmarks);
    // Writes the host_info element; the network identity and the GPUs only when asked.
    // Always 0.
    int write(korvi::MIOFILE& out, bool include_net_info, bool include_coprocs) const;
    // Reads the values of a line-based cpu_benchmarks block (lines of at most 255 characters);
    // values that do not convert or are not finite leave their fields alone. Always 0.
    int parse_cpu_benchmarks(FILE* in);
    int write_cpu_benchmarks(FILE* out) const;
};
