// Coprocessor descriptions: the GPUs of a host (one record per GPU family), their OpenCL
// properties and PCI coordinates, and the set of all of them as the host description carries it.
// Every record reads itself from its XML element and writes itself back in the same format;
// reading never writes past a fixed array, whatever counts or lists the input holds.
#pragma once

#include <cstdint>

// The records are read and written through the library's XML parser and streams, which an
// application never needs: they are only named here.
namespace korvi {
class MIOFILE;
class XML_PARSER;
}  // namespace korvi

constexpr int MAX_COPROC_INSTANCES = 64;  // length of device_nums and pci_infos
constexpr int MAX_RSC = 8;                // entries of a COPROCS: the CPU plus the GPU kinds

constexpr int PROC_KIND_CPU = 0;
constexpr int PROC_KIND_NVIDIA = 1;
constexpr int PROC_KIND_ATI = 2;
constexpr int PROC_KIND_INTEL_GPU = 3;

// Usage states of OPENCL_DEVICE_PROP::is_used.
constexpr int USAGE_IGNORED = 0;  // ignored by configuration
constexpr int USAGE_UNUSED = 1;
constexpr int USAGE_USED = 2;

// The name a kind has in XML ("CPU", "NVIDIA", "ATI", "intel_gpu") and for people ("CPU",
// "NVIDIA GPU", "AMD/ATI GPU", "Intel GPU"); "unknown" for any other value.
const char* proc_type_name_xml(int kind);
const char* proc_type_name(int kind);

struct PCI_INFO {
    int bus_id = 0;
    int device_id = 0;
    int domain_id = 0;

    // Zeroes the ids, then reads the body of a pci_info element up to "/pci_info".
    // Returns 0, or ERR_XML_PARSE if the input ends first.
    int parse(korvi::XML_PARSER& xp);
    void write(korvi::MIOFILE& out) const;
};

struct OPENCL_DEVICE_PROP {
    char name[256];
    char vendor[256];
    uint32_t vendor_id;
    int available;  // used as a bool
    unsigned long long half_fp_config;
    unsigned long long single_fp_config;
    unsigned long long double_fp_config;
    int endian_little;  // used as a bool
    unsigned long long execution_capabilities;
    char extensions[1024];
    unsigned long long global_mem_size;  // bytes
    unsigned long long local_mem_size;   // bytes
    uint32_t max_clock_frequency;        // MHz
    uint32_t max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    int device_version_number;  // derived: major * 100 + minor
    int driver_revision;        // derived from the device version text
    char opencl_driver_version[32];
    int device_num;
    double peak_flops;
    int is_used;  // USAGE_*
    double opencl_available_ram;  // bytes
    int opencl_device_index;

    OPENCL_DEVICE_PROP() { clear(); }
    void clear();  // every field zero, strings empty

    // Reads the body of an element up to `end_tag` ("/coproc_opencl" or "/cpu_opencl_prop")
    // over the current values (the record is not reset first), then derives
    // device_version_number and driver_revision. Returns 0, or ERR_XML_PARSE if the input ends
    // before `end_tag`; the values read so far stay.
    int parse(korvi::XML_PARSER& xp, const char* end_tag);
    void write_xml(korvi::MIOFILE& out, const char* tag, bool include_usage) const;
    // One line for logs, e.g. "OpenCL: NVIDIA GPU 0: <name> (driver version ...)"; cut to len.
    void description(char* buf, int len, const char* kind_name) const;

    // From "OpenCL <major>.<minor>..." in opencl_device_version: sets device_version_number
    // and returns 0, or leaves it and returns ERR_NOT_FOUND.
    int get_device_version_int();
    // From the number after the last '(' of opencl_device_version, times 100 and rounded
    // ("(1084.4)" gives 108440); 0 when there is none. Stores and returns driver_revision.
    int get_opencl_driver_revision();
};

// The part every coprocessor kind shares; COPROCS::entries hold copies of it.
struct COPROC {
    char type[256];
    int count;
    double peak_flops;
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;  // bytes
    double req_secs;
    double req_instances;
    double estimated_delay;
    int device_nums[MAX_COPROC_INSTANCES];
    PCI_INFO pci_infos[MAX_COPROC_INSTANCES];
    OPENCL_DEVICE_PROP opencl_prop;

    COPROC() { clear(); }
    // Resets the common part: type empty, numbers 0, estimated_delay 0, opencl_prop zeroed.
    void clear();

    // Reads a bare coproc element up to "/coproc": type, count, peak_flops and a
    // space-separated device_nums list (at most 64 numbers kept; entry i defaults to i).
    // Returns ERR_XML_PARSE at the end of input or when no type was given, else 0.
    int parse(korvi::XML_PARSER& xp);
    void write_xml(korvi::MIOFILE& out) const;
    void write_request(korvi::MIOFILE& out) const;
};

struct CUDA_DEVICE_PROP {
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;  // kHz
    double totalConstMem;
    int major;
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;
};

struct COPROC_NVIDIA : public COPROC {
    int cuda_version;    // major * 1000 + minor * 10
    int driver_version;  // major * 65536 + minor * 256 + patch
    CUDA_DEVICE_PROP cuda_prop;

    COPROC_NVIDIA() { clear(); }
    void clear();  // common reset with type "NVIDIA" and estimated_delay -1; cuda_prop zeroed

    // Clears, then reads a coproc_cuda element up to "/coproc_cuda". A missing peak_flops is
    // estimated by set_peak_flops and a missing available_ram taken from totalGlobalMem.
    // pci_info elements beyond the 64th are read and dropped. Returns 0, ERR_XML_PARSE at the
    // end of input, or the error of the coproc_opencl reader.
    int parse(korvi::XML_PARSER& xp);
    void write_xml(korvi::MIOFILE& out, bool include_request) const;
    void set_peak_flops();
    void description(char* buf, int len) const;
    // A made-up device for tests (count is bounded to 64 device numbers); not reset first.
    void fake(int driver_version, double ram, double avail_ram, int count);
};

struct CAL_DEVICE_ATTRIBS {
    int target;
    int localRAM;  // MB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    unsigned int engineClock;  // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    int doublePrecision;  // 0 or 1
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;
};

struct COPROC_ATI : public COPROC {
    char name[256];
    char cal_version[50];
    int cal_version_number;  // derived: a * 10000000 + b * 10000 + c of "a.b.c"
    bool atirt_detected;
    bool amdrt_detected;
    CAL_DEVICE_ATTRIBS cal_attribs;

    COPROC_ATI() { clear(); }
    void clear();  // common reset with type "ATI" and estimated_delay -1; attributes zeroed

    // Clears, then reads a coproc_ati element up to "/coproc_ati", deriving
    // cal_version_number, a missing peak_flops and a missing available_ram (localRAM MB).
    // Returns 0, ERR_XML_PARSE at the end of input, or the error of the coproc_opencl reader.
    int parse(korvi::XML_PARSER& xp);
    void write_xml(korvi::MIOFILE& out, bool include_request) const;
    void set_peak_flops();
    void description(char* buf, int len) const;
    void fake(double ram, double avail_ram, int count);
};

struct COPROC_INTEL : public COPROC {
    char name[256];
    char version[50];

    COPROC_INTEL() { clear(); }
    void clear();  // common reset with type "intel_gpu" and estimated_delay -1

    // Clears, then reads a coproc_intel_gpu element up to "/coproc_intel_gpu", deriving a
    // missing peak_flops and a missing available_ram (the OpenCL global memory size).
    int parse(korvi::XML_PARSER& xp);
    void write_xml(korvi::MIOFILE& out, bool include_request) const;
    void set_peak_flops();
    void fake(double ram, double avail_ram, int count);
};

// All coprocessors of a host. Entry 0 is always the CPU; each GPU kind that was read adds a
// copy of its common part. A kind is present when its count is not 0.
struct COPROCS {
    int resource_count;
    COPROC entries[MAX_RSC];
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel_gpu;

    COPROCS() { clear(); }
    // Resets everything and leaves only the CPU entry (resource_count 1).
    void clear();
    // Appends the common part of `c`. ERR_BUFFER_OVERFLOW when 8 entries are in use,
    // ERR_DUPLICATE_COPROC when a GPU entry already has c's type; else 0.
    int add(const COPROC& c);
    // Clears, then reads a coprocs element up to "/coprocs". A kind whose element fails to
    // read is cleared again and reading goes on. Returns 0 or ERR_XML_PARSE at end of input.
    int parse(korvi::XML_PARSER& xp);
    void write_xml(korvi::MIOFILE& out, bool include_request) const;
    // "[CUDA|...][CAL|...][INTEL|...]" for the present kinds, cut to len.
    void summary_string(char* buf, int len) const;
};

struct COPROC_REQ {
    char type[256];
    double count;

    // Reads a coproc element up to "/coproc"; ERR_XML_PARSE at end of input or without a type.
    int parse(korvi::XML_PARSER& xp);
};
