/*
 * Reads, writes, describes and makes up records of a host's GPUs and generic coprocessors.
 * COPROCS::parse() resets its table with the CPU in slot 0, hands each known GPU element to that
 * kind's parser, and copies the common part of a good result into the next slot. A GPU parser
 * clears its object, takes elements in any order, and only at its end tag fills in a missing speed
 * or free RAM, because both may derive from fields read earlier. COPROCS::write_xml() and
 * summary_string() work from the three GPU objects, not from the table, and leave out a kind whose
 * count is 0.
 */
#include "korvi/coprocessors.h"

#include "korvi/error_codes.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "lib/xml/miofile.h"
#include "lib/xml/parse.h"

using namespace korvi;

namespace {

// Memory sizes are divided by the binary megabyte (2^20) and speeds by the decimal 1e9, so
// 2147483648 bytes show as 2048MB and 4.2e11 flops as 420 GFLOPS.
constexpr double MEGA = 1048576.0;
constexpr double GIGA = 1e9;

// Copies src cut to size - 1 characters.
void copy_str(char* dst, const char* src, size_t size) {
    // Bounding the scan with strnlen means src needs no terminator within the first size - 1
    // bytes. size must be at least 1, since size - 1 is computed unsigned; the callers here pass
    // the size of a fixed array.
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = 0;
}

// Appends src to the text in dst without letting it grow beyond size - 1 characters.
void append_str(char* dst, const char* src, int size) {
    if (size <= 0) return;
    // With size 10 and "abcdef" in dst, used is 6 and room is 3, so appending "wxyz" adds just
    // "wxy". If dst has no terminator within size - 1 characters, room is 0 and the last byte
    // becomes the terminator.
    size_t used = strnlen(dst, static_cast<size_t>(size) - 1);
    size_t room = static_cast<size_t>(size) - 1 - used;
    size_t n = strlen(src);
    if (n > room) n = room;
    memcpy(dst + used, src, n);
    dst[used + n] = 0;
}

// A double from the file shown as an int: out-of-range values would be undefined behaviour in
// a plain cast, so they are pinned to the int range.
int clamp_to_int(double x) {
    // NaN is the one value unequal to itself. It would fail both range checks below and reach the
    // cast, so it is turned into 0 first.
    if (!(x == x)) return 0;
    if (x >= 2147483647.0) return 2147483647;
    // The lowest int is spelled as a subtraction because 2147483648 does not fit an int, so
    // negating that literal would not give an int expression.
    if (x <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int>(x);
}

// Limit for loops over the per-instance arrays. The count field itself is stored and written as
// given, so it can be negative or larger than the arrays; such loops must go through this function
// rather than use count directly.
int bounded_count(int count) {
    if (count < 0) return 0;
    return count > MAX_COPROC_INSTANCES ? MAX_COPROC_INSTANCES : count;
}

// "a b c": the first number, then the one after the next blank, then after the one after;
// numbers without a blank before them keep their values.
void parse_three_ints(const char* text, int* v) {
    // "16 32 64" gives 16, 32 and 64, while "16" sets v[0] and leaves the rest. The NVIDIA parser
    // passes arrays that its clear() has zeroed, so there a missing number reads as 0.
    const char* p = text;
    v[0] = atoi(p);
    p = strchr(p, ' ');
    if (!p) return;
    v[1] = atoi(++p);
    p = strchr(p, ' ');
    if (!p) return;
    v[2] = atoi(++p);
}

// The elements all three GPU kinds read alike: count, speed, the OpenCL flag, the request
// fields and the OpenCL block. Returns whether the element at hand was one of them; `retval`
// is then the OpenCL block's error, or 0.
bool parse_gpu_element(XML_PARSER& xp, COPROC& c, int& retval) {
    retval = 0;
    // The nested block has to be consumed by its own parser up to its own end tag. It contains
    // elements such as name and peak_flops, which the GPU parser would otherwise take for the
    // GPU's own.
    if (xp.match_tag("coproc_opencl")) {
        retval = c.opencl_prop.parse(xp, "/coproc_opencl");
        return true;
    }
    // The chain stops at the first reader that accepts the element, so one element sets at most
    // one field. False tells the caller to try the fields of its own kind.
    return xp.parse_int("count", c.count) || xp.parse_double("peak_flops", c.peak_flops) ||
           xp.parse_bool("have_opencl", c.have_opencl) ||
           xp.parse_double("available_ram", c.available_ram) ||
           xp.parse_double("req_secs", c.req_secs) ||
           xp.parse_double("req_instances", c.req_instances) ||
           xp.parse_double("estimated_delay", c.estimated_delay);
}

// The speed estimated from the OpenCL block, 0 without compute units. The product wraps in
// unsigned 32 bits before it becomes a double: published estimates were computed that way, so
// a host reports the same figure on both sides.
double opencl_peak_flops(const OPENCL_DEVICE_PROP& p, uint32_t flops_per_unit_and_mhz) {
    // Ten units at 1000 MHz with a factor of 16 give 160000, and 1.6e11 after the scaling from
    // MHz. A product of 4294967296 or more keeps only its low 32 bits; widening an operand would
    // change the reported figures.
    uint32_t v = p.max_compute_units * p.max_clock_frequency * flops_per_unit_and_mhz;
    return static_cast<double>(v) * 1e6;
}

// A GPU's reset: the common part, its kind's type and no delay estimate yet.
void clear_gpu(COPROC& c, int kind) {
    // The qualified call selects the base reset whatever the object's real kind is; the kind's own
    // clear() calls this function, so ending up there again would recurse. It also empties type,
    // which is why the type is copied afterwards.
    c.COPROC::clear();
    copy_str(c.type, proc_type_name_xml(kind), sizeof(c.type));
    c.estimated_delay = -1;
}

// What every made-up GPU has: its kind's type, `n` instances numbered from 0, and free RAM.
void fake_common(COPROC& c, int kind, int n, double avail_ram) {
    // Nothing is cleared here: fields that neither this function nor the calling fake() sets keep
    // their earlier values. count stores n unchanged, while the numbering stops at the array's
    // end.
    copy_str(c.type, proc_type_name_xml(kind), sizeof(c.type));
    c.count = n;
    for (int i = 0; i < bounded_count(n); i++) c.device_nums[i] = i;
    c.available_ram = avail_ram;
}

// The opening lines all three GPU kinds write alike, up to peak_flops; `own_flag` names the
// kind's own "have_" element, or is null.
void write_gpu_head(MIOFILE& out, const COPROC& c, const char* element, const char* name,
                    const char* own_flag, bool own, bool include_request) {
    // Opens the element but does not close it. Each caller adds its own fields and must finish
    // with the end tag matching `element`.
    out.printf(
        "<%s>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%f</available_ram>\n",
        element, c.count, name, c.available_ram);
    if (own_flag) out.printf("   <%s>%d</%s>\n", own_flag, own ? 1 : 0, own_flag);
    out.printf("   <have_opencl>%d</have_opencl>\n", c.have_opencl ? 1 : 0);
    // The request fields go only into output meant as a work request; without them a reader's
    // clear() leaves estimated_delay at -1.
    if (include_request) c.write_request(out);
    out.printf("   <peak_flops>%f</peak_flops>\n", c.peak_flops);
}

}  // namespace

// Identifier form of a kind, stored in COPROC::type and compared by COPROCS::add(). Changing a
// spelling changes what type holds and which entries count as duplicates. The returned literals
// are static and must not be freed.
const char* proc_type_name_xml(int kind) {
    switch (kind) {
    case PROC_KIND_CPU: return "CPU";
    case PROC_KIND_NVIDIA: return "NVIDIA";
    case PROC_KIND_ATI: return "ATI";
    case PROC_KIND_INTEL_GPU: return "intel_gpu";
    }
    return "unknown";
}

// Display form of a kind. It differs from the identifier form for the GPUs, so it must not be
// compared with COPROC::type.
const char* proc_type_name(int kind) {
    switch (kind) {
    case PROC_KIND_CPU: return "CPU";
    case PROC_KIND_NVIDIA: return "NVIDIA GPU";
    case PROC_KIND_ATI: return "AMD/ATI GPU";
    case PROC_KIND_INTEL_GPU: return "Intel GPU";
    }
    return "unknown";
}

// ---- PCI_INFO

int PCI_INFO::parse(XML_PARSER& xp) {
    // Called once the opening tag has been matched. The reset makes an absent element read as 0
    // even when the object is reused; unknown elements are skipped, and input ending before the
    // end tag is an error.
    bus_id = device_id = domain_id = 0;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/pci_info")) return 0;
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
    }
    return ERR_XML_PARSE;
}

void PCI_INFO::write(MIOFILE& out) const {
    out.printf(
        "<pci_info>\n"
        "   <bus_id>%d</bus_id>\n"
        "   <device_id>%d</device_id>\n"
        "   <domain_id>%d</domain_id>\n"
        "</pci_info>\n",
        bus_id, device_id, domain_id);
}

// ---- OPENCL_DEVICE_PROP

void OPENCL_DEVICE_PROP::clear() {
    // Zeroing the raw bytes empties all strings and numbers at once. This holds only while the
    // struct has plain data members; one with a constructor, such as a std::string, would be
    // corrupted.
    memset(static_cast<void*>(this), 0, sizeof(*this));
}

// Does not reset the object, so elements missing from the block keep what was there. The GPU
// parsers rely on their clear(), which reaches opencl_prop through COPROC::clear(). The end tag is
// a parameter because write_xml() lets the caller choose the element name.
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    unsigned long long ull;
    int n;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag(end_tag)) {
            // The two derived numbers are not elements of the block; they come from
            // opencl_device_version and so wait until everything has been read. Their results are
            // not checked: a version text of another form does not make the block fail.
            get_device_version_int();
            get_opencl_driver_revision();
            return 0;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("vendor", vendor, sizeof(vendor))) continue;
        if (xp.parse_ulonglong("vendor_id", ull)) {
            // The value is read as 64 bits and cut to its low 32, so an identifier above the
            // signed int range still gets through.
            vendor_id = static_cast<uint32_t>(ull);
            continue;
        }
        if (xp.parse_int("available", available)) continue;
        if (xp.parse_ulonglong("half_fp_config", half_fp_config)) continue;
        if (xp.parse_ulonglong("single_fp_config", single_fp_config)) continue;
        if (xp.parse_ulonglong("double_fp_config", double_fp_config)) continue;
        if (xp.parse_int("endian_little", endian_little)) continue;
        if (xp.parse_ulonglong("execution_capabilities", execution_capabilities)) continue;
        if (xp.parse_str("extensions", extensions, sizeof(extensions))) continue;
        if (xp.parse_ulonglong("global_mem_size", global_mem_size)) continue;
        if (xp.parse_ulonglong("local_mem_size", local_mem_size)) continue;
        if (xp.parse_int("max_clock_frequency", n)) {
            max_clock_frequency = static_cast<uint32_t>(n);
            continue;
        }
        if (xp.parse_int("max_compute_units", n)) {
            max_compute_units = static_cast<uint32_t>(n);
            continue;
        }
        if (xp.parse_str("opencl_platform_version", opencl_platform_version,
                         sizeof(opencl_platform_version)))
            continue;
        if (xp.parse_str("opencl_device_version", opencl_device_version,
                         sizeof(opencl_device_version)))
            continue;
        if (xp.parse_str("opencl_driver_version", opencl_driver_version,
                         sizeof(opencl_driver_version)))
            continue;
        if (xp.parse_int("device_num", device_num)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_int("is_used", is_used)) continue;
        if (xp.parse_double("opencl_available_ram", opencl_available_ram)) continue;
        if (xp.parse_int("opencl_device_index", opencl_device_index)) continue;
    }
    return ERR_XML_PARSE;
}

int OPENCL_DEVICE_PROP::get_device_version_int() {
    int major, minor;
    // "OpenCL 1.2" becomes 1 * 100 + 2 = 102, which makes versions comparable as plain ints.
    // Without two numbers after the prefix the old device_version_number stays, which is 0 after a
    // clear().
    if (sscanf(opencl_device_version, "OpenCL %d.%d", &major, &minor) != 2) return ERR_NOT_FOUND;
    // Wide arithmetic: the numbers come from the file and must not overflow.
    device_version_number = static_cast<int>(static_cast<long long>(major) * 100 + minor);
    return 0;
}

int OPENCL_DEVICE_PROP::get_opencl_driver_revision() {
    driver_revision = 0;
    // Only the text counts: bytes after the terminator may be left from a longer earlier value.
    size_t len = strnlen(opencl_device_version, sizeof(opencl_device_version));
    // Searches backwards for the last opening parenthesis. The post-decrement visits len - 1 down
    // to 1, never index 0, and an empty text skips the loop without the unsigned index being used
    // after wrapping.
    for (size_t i = len; i-- > 1;) {
        if (opencl_device_version[i] != '(') continue;
        float rev;
        if (sscanf(opencl_device_version + i, "(%f", &rev) == 1) {
            // Keeps two decimals as an int: "(937.2)" gives 93720. Adding 0.5 before floor rounds
            // to nearest, which absorbs small float errors that truncation would turn into a
            // number one too low.
            double r = floor(rev * 100 + 0.5);
            driver_revision = clamp_to_int(r);
        }
        // Only the last parenthesis is considered. If no number follows it, the revision stays 0
        // even when an earlier one holds a number.
        break;
    }
    return driver_revision;
}

// The tag is supplied without its slash, whereas parse() wants the end tag with it. The 32-bit
// fields are cast to unsigned long because %lu requires that type on each platform.
void OPENCL_DEVICE_PROP::write_xml(MIOFILE& out, const char* tag, bool include_usage) const {
    out.printf(
        "   <%s>\n"
        "      <name>%s</name>\n"
        "      <vendor>%s</vendor>\n"
        "      <vendor_id>%lu</vendor_id>\n"
        "      <available>%d</available>\n"
        "      <half_fp_config>%llu</half_fp_config>\n"
        "      <single_fp_config>%llu</single_fp_config>\n"
        "      <double_fp_config>%llu</double_fp_config>\n"
        "      <endian_little>%d</endian_little>\n"
        "      <execution_capabilities>%llu</execution_capabilities>\n"
        "      <extensions>%s</extensions>\n"
        "      <global_mem_size>%llu</global_mem_size>\n"
        "      <local_mem_size>%llu</local_mem_size>\n"
        "      <max_clock_frequency>%lu</max_clock_frequency>\n"
        "      <max_compute_units>%lu</max_compute_units>\n"
        "      <opencl_platform_version>%s</opencl_platform_version>\n"
        "      <opencl_device_version>%s</opencl_device_version>\n"
        "      <opencl_driver_version>%s</opencl_driver_version>\n",
        tag, name, vendor, static_cast<unsigned long>(vendor_id), available, half_fp_config,
        single_fp_config, double_fp_config, endian_little, execution_capabilities, extensions,
        global_mem_size, local_mem_size, static_cast<unsigned long>(max_clock_frequency),
        static_cast<unsigned long>(max_compute_units), opencl_platform_version,
        opencl_device_version, opencl_driver_version);
    // parse() understands these elements too, but the GPU writers here pass false, so usage data
    // is left out of their blocks.
    if (include_usage) {
        out.printf(
            "      <is_used>%d</is_used>\n"
            "      <device_num>%d</device_num>\n"
            "      <peak_flops>%f</peak_flops>\n"
            "      <opencl_available_ram>%f</opencl_available_ram>\n"
            "      <opencl_device_index>%d</opencl_device_index>\n",
            is_used, device_num, peak_flops, opencl_available_ram, opencl_device_index);
    }
    out.printf("   </%s>\n", tag);
}

void OPENCL_DEVICE_PROP::description(char* buf, int len, const char* kind_name) const {
    if (len <= 0) return;
    char version[sizeof(opencl_device_version)];
    copy_str(version, opencl_device_version, sizeof(version));
    size_t n = strlen(version);
    // Works on a copy because the method is const. A single trailing blank is dropped so that the
    // closing parenthesis follows the version directly.
    if (n > 0 && version[n - 1] == ' ') version[n - 1] = 0;

    // The device text is kept to a 256-byte area: a long name cuts it.
    char whole[2048], s1[256];
    snprintf(whole, sizeof(whole),
             "%s (driver version %s, device version %s, %.0fMB, %.0fMB available, "
             "%.0f GFLOPS peak)",
             name, opencl_driver_version, version, static_cast<double>(global_mem_size) / MEGA,
             opencl_available_ram / MEGA, peak_flops / GIGA);
    copy_str(s1, whole, sizeof(s1));
    // is_used is a plain int that may come from the file, so a value matching neither named case
    // is shown as not used. snprintf cuts the line to len and terminates it.
    switch (is_used) {
    case USAGE_IGNORED:
        snprintf(buf, len, "OpenCL: %s %d (ignored by config): %s", kind_name, device_num, s1);
        break;
    case USAGE_USED:
        snprintf(buf, len, "OpenCL: %s %d: %s", kind_name, device_num, s1);
        break;
    default:
        snprintf(buf, len, "OpenCL: %s %d (not used): %s", kind_name, device_num, s1);
        break;
    }
}

// ---- COPROC

void COPROC::clear() {
    type[0] = 0;
    count = 0;
    peak_flops = 0;
    have_cuda = false;
    have_cal = false;
    have_opencl = false;
    available_ram = 0;
    req_secs = 0;
    req_instances = 0;
    estimated_delay = 0;
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) {
        device_nums[i] = 0;
        pci_infos[i] = PCI_INFO();
    }
    opencl_prop.clear();
}

int COPROC::parse(XML_PARSER& xp) {
    char buf[256];
    clear();
    // Instance i is device i unless the input says otherwise. This must follow clear(), which sets
    // the numbers to 0.
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) device_nums[i] = i;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        // An element without a type, or with an empty one, is rejected because the type is what
        // identifies the coprocessor. A missing count is accepted and stays 0.
        if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (xp.parse_str("device_nums", buf, sizeof(buf))) {
            int i = 0;
            // strtok_r writes terminators into buf and treats a run of blanks as one separator. "3
            // 5" sets the first two numbers and leaves the others at their defaults 2, 3 and so
            // on; numbers beyond the array are ignored.
            for (char* save = nullptr, *tok = strtok_r(buf, " ", &save);
                 tok && i < MAX_COPROC_INSTANCES; tok = strtok_r(nullptr, " ", &save)) {
                device_nums[i++] = atoi(tok);
            }
            continue;
        }
    }
    return ERR_XML_PARSE;
}

void COPROC::write_xml(MIOFILE& out) const {
    out.printf(
        "<coproc>\n"
        "   <type>%s</type>\n"
        "   <count>%d</count>\n"
        "</coproc>\n",
        type, count);
}

void COPROC::write_request(MIOFILE& out) const {
    out.printf(
        "   <req_secs>%f</req_secs>\n"
        "   <req_instances>%f</req_instances>\n"
        "   <estimated_delay>%f</estimated_delay>\n",
        req_secs, req_instances, estimated_delay);
}

// ---- COPROC_NVIDIA

void COPROC_NVIDIA::clear() {
    clear_gpu(*this, PROC_KIND_NVIDIA);
    cuda_version = 0;
    driver_version = 0;
    memset(&cuda_prop, 0, sizeof(cuda_prop));
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    char buf[256];
    int retval;
    clear();
    int npci = 0;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/coproc_cuda")) {
            // Zero stands for "not given" in both fields, so an explicit 0 in the input is also
            // replaced by the estimate. Doing this at the end tag lets the clock, processor count
            // and OpenCL block arrive in any order.
            if (!peak_flops) set_peak_flops();
            if (!available_ram) available_ram = cuda_prop.totalGlobalMem;
            return 0;
        }
        if (parse_gpu_element(xp, *this, retval)) {
            // A broken OpenCL block fails the whole GPU. What has been read so far stays in the
            // object, and COPROCS::parse() then clears it.
            if (retval) return retval;
            continue;
        }
        if (xp.parse_bool("have_cuda", have_cuda)) continue;
        if (xp.parse_int("cudaVersion", cuda_version)) continue;
        if (xp.parse_int("drvVersion", driver_version)) continue;
        if (xp.parse_str("name", cuda_prop.name, sizeof(cuda_prop.name))) continue;
        if (xp.parse_double("totalGlobalMem", cuda_prop.totalGlobalMem)) continue;
        if (xp.parse_double("sharedMemPerBlock", cuda_prop.sharedMemPerBlock)) continue;
        if (xp.parse_int("regsPerBlock", cuda_prop.regsPerBlock)) continue;
        if (xp.parse_int("warpSize", cuda_prop.warpSize)) continue;
        if (xp.parse_double("memPitch", cuda_prop.memPitch)) continue;
        if (xp.parse_int("maxThreadsPerBlock", cuda_prop.maxThreadsPerBlock)) continue;
        if (xp.parse_str("maxThreadsDim", buf, sizeof(buf))) {
            parse_three_ints(buf, cuda_prop.maxThreadsDim);
            continue;
        }
        if (xp.parse_str("maxGridSize", buf, sizeof(buf))) {
            parse_three_ints(buf, cuda_prop.maxGridSize);
            continue;
        }
        if (xp.parse_int("clockRate", cuda_prop.clockRate)) continue;
        if (xp.parse_double("totalConstMem", cuda_prop.totalConstMem)) continue;
        if (xp.parse_int("major", cuda_prop.major)) continue;
        if (xp.parse_int("minor", cuda_prop.minor)) continue;
        if (xp.parse_double("textureAlignment", cuda_prop.textureAlignment)) continue;
        if (xp.parse_int("deviceOverlap", cuda_prop.deviceOverlap)) continue;
        if (xp.parse_int("multiProcessorCount", cuda_prop.multiProcessorCount)) continue;
        if (xp.match_tag("pci_info")) {
            PCI_INFO pi;
            pi.parse(xp);
            // Blocks are stored in file order. Those beyond the array are still read, so their
            // tags are consumed, but then dropped.
            if (npci < MAX_COPROC_INSTANCES) pci_infos[npci++] = pi;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

void COPROC_NVIDIA::write_xml(MIOFILE& out, bool include_request) const {
    write_gpu_head(out, *this, "coproc_cuda", cuda_prop.name, "have_cuda", have_cuda,
                   include_request);
    out.printf(
        "   <cudaVersion>%d</cudaVersion>\n"
        "   <drvVersion>%d</drvVersion>\n"
        "   <totalGlobalMem>%f</totalGlobalMem>\n"
        "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
        "   <regsPerBlock>%d</regsPerBlock>\n"
        "   <warpSize>%d</warpSize>\n"
        "   <memPitch>%f</memPitch>\n"
        "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
        "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
        "   <maxGridSize>%d %d %d</maxGridSize>\n"
        "   <clockRate>%d</clockRate>\n"
        "   <totalConstMem>%f</totalConstMem>\n"
        "   <major>%d</major>\n"
        "   <minor>%d</minor>\n"
        "   <textureAlignment>%f</textureAlignment>\n"
        "   <deviceOverlap>%d</deviceOverlap>\n"
        "   <multiProcessorCount>%d</multiProcessorCount>\n",
        cuda_version, driver_version, cuda_prop.totalGlobalMem,
        cuda_prop.sharedMemPerBlock, cuda_prop.regsPerBlock, cuda_prop.warpSize,
        cuda_prop.memPitch, cuda_prop.maxThreadsPerBlock, cuda_prop.maxThreadsDim[0],
        cuda_prop.maxThreadsDim[1], cuda_prop.maxThreadsDim[2], cuda_prop.maxGridSize[0],
        cuda_prop.maxGridSize[1], cuda_prop.maxGridSize[2], cuda_prop.clockRate,
        cuda_prop.totalConstMem, cuda_prop.major, cuda_prop.minor, cuda_prop.textureAlignment,
        cuda_prop.deviceOverlap, cuda_prop.multiProcessorCount);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    // PCI data and request fields exclude each other: a work request carries the latter, the full
    // description the former.
    if (!include_request) {
        // count comes from the input: never walk past the 64 stored entries.
        int n = bounded_count(count);
        for (int i = 0; i < n; i++) pci_infos[i].write(out);
    }
    out.printf("</coproc_cuda>\n");
}

void COPROC_NVIDIA::set_peak_flops() {
    double x = 0;
    // clockRate decides the source: with it the CUDA properties are used, without it the OpenCL
    // figures. There is no second try, so a known clock with zero processors ends at the default
    // below, not at the OpenCL estimate.
    if (cuda_prop.clockRate) {
        int cores_per_proc, flops_per_clock;
        switch (cuda_prop.major) {
        case 1:
            cores_per_proc = 8;
            flops_per_clock = 3;
            break;
        case 2:
            // The major number selects the core count per processor, and for major 2 the minor
            // number refines it: 2.0 gives 32 and 2.1 gives 48. Majors not listed use the last
            // case, including 0 when the element was missing.
            cores_per_proc = cuda_prop.minor == 0 ? 32 : 48;
            flops_per_clock = 2;
            break;
        default:
            cores_per_proc = 192;
            flops_per_clock = 2;
            break;
        }
        // clockRate is in kHz, hence the 1000. Converting first keeps the whole product in double:
        // 1250000 * 1000 * 14 * 8 * 3 is 4.2e11, far beyond an int.
        x = static_cast<double>(cuda_prop.clockRate) * 1000 * cuda_prop.multiProcessorCount *
            cores_per_proc * flops_per_clock;
    } else {
        x = opencl_peak_flops(opencl_prop, 16);
    }
    // The fallback keeps the speed positive, so a GPU with no usable data still has a figure other
    // than the 0 that means "not given".
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_NVIDIA::description(char* buf, int len) const {
    if (len <= 0) return;
    char vers[256], cuda_vers[256];
    if (driver_version) {
        // The driver version packs three parts, with the lower two taking 8 bits each: 131845 is 2
        // * 65536 + 3 * 256 + 5 and shows as 2.3.5.
        snprintf(vers, sizeof(vers), "%d.%d.%d", driver_version / 65536,
                 (driver_version / 256) % 256, driver_version % 256);
    } else {
        copy_str(vers, "unknown", sizeof(vers));
    }
    if (cuda_version) {
        // Thousands are the major part and tens the minor part, so 2020 shows as 2.2; the last
        // digit is not shown.
        snprintf(cuda_vers, sizeof(cuda_vers), "%d.%d", cuda_version / 1000,
                 (cuda_version % 1000) / 10);
    } else {
        copy_str(cuda_vers, "unknown", sizeof(cuda_vers));
    }
    snprintf(buf, len,
             "%s (driver version %s, CUDA version %s, compute capability %d.%d, %.0fMB, %.0fMB "
             "available, %.0f GFLOPS peak)",
             cuda_prop.name, vers, cuda_vers, cuda_prop.major, cuda_prop.minor,
             cuda_prop.totalGlobalMem / MEGA, available_ram / MEGA, peak_flops / GIGA);
}

// Builds a GPU without reading input. ram and avail_ram are in bytes, as in parsed records, and
// the values set below give an estimated speed of 4.2e11.
void COPROC_NVIDIA::fake(int driver_vers, double ram, double avail_ram, int n) {
    fake_common(*this, PROC_KIND_NVIDIA, n, avail_ram);
    driver_version = driver_vers;
    cuda_version = 2020;
    have_cuda = true;
    memset(&cuda_prop, 0, sizeof(cuda_prop));
    copy_str(cuda_prop.name, "Fake NVIDIA GPU", sizeof(cuda_prop.name));
    cuda_prop.totalGlobalMem = ram;
    cuda_prop.sharedMemPerBlock = 100;
    cuda_prop.regsPerBlock = 8;
    cuda_prop.warpSize = 10;
    cuda_prop.memPitch = 10;
    cuda_prop.maxThreadsPerBlock = 20;
    cuda_prop.maxThreadsDim[0] = cuda_prop.maxThreadsDim[1] = cuda_prop.maxThreadsDim[2] = 2;
    cuda_prop.maxGridSize[0] = cuda_prop.maxGridSize[1] = cuda_prop.maxGridSize[2] = 10;
    cuda_prop.totalConstMem = 10;
    cuda_prop.major = 1;
    cuda_prop.minor = 2;
    cuda_prop.clockRate = 1250000;
    cuda_prop.textureAlignment = 1000;
    cuda_prop.multiProcessorCount = 14;
    have_opencl = true;
    copy_str(opencl_prop.opencl_device_version, "OpenCL 3.17",
             sizeof(opencl_prop.opencl_device_version));
    // Set by hand because only OPENCL_DEVICE_PROP::parse() derives it from the text here. It has
    // to agree with the string above: 3 * 100 + 17 = 317.
    opencl_prop.device_version_number = 317;
    // Must come after the clock, processor count and major number, which it reads.
    set_peak_flops();
}

// ---- COPROC_ATI

void COPROC_ATI::clear() {
    clear_gpu(*this, PROC_KIND_ATI);
    name[0] = 0;
    cal_version[0] = 0;
    cal_version_number = 0;
    atirt_detected = false;
    amdrt_detected = false;
    memset(&cal_attribs, 0, sizeof(cal_attribs));
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    int n, retval;
    clear();
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/coproc_ati")) {
            int a, b, c;
            if (cal_version[0] && sscanf(cal_version, "%d.%d.%d", &a, &b, &c) == 3) {
                // "1.4.3" becomes 1 * 10000000 + 4 * 10000 + 3 = 10040003, so versions compare as
                // ints while the lower parts stay within four and three digits. Text without three
                // numbers leaves the 0 from clear().
                long long v = static_cast<long long>(a) * 10000000 +
                              static_cast<long long>(b) * 10000 + c;
                cal_version_number = static_cast<int>(v);
            }
            if (!peak_flops) set_peak_flops();
            // localRAM is in megabytes while available_ram is in bytes, hence the factor.
            if (!available_ram) available_ram = cal_attribs.localRAM * MEGA;
            return 0;
        }
        if (parse_gpu_element(xp, *this, retval)) {
            if (retval) return retval;
            continue;
        }
        if (xp.parse_bool("have_cal", have_cal)) continue;
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("CALVersion", cal_version, sizeof(cal_version))) continue;
        if (xp.parse_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.parse_bool("atirt_detected", atirt_detected)) continue;
        if (xp.parse_int("target", cal_attribs.target)) continue;
        if (xp.parse_int("localRAM", cal_attribs.localRAM)) continue;
        if (xp.parse_int("uncachedRemoteRAM", cal_attribs.uncachedRemoteRAM)) continue;
        if (xp.parse_int("cachedRemoteRAM", cal_attribs.cachedRemoteRAM)) continue;
        if (xp.parse_int("engineClock", n)) {
            // engineClock is unsigned but the reader fills an int, so the value passes through n.
            cal_attribs.engineClock = static_cast<unsigned int>(n);
            continue;
        }
        if (xp.parse_int("memoryClock", cal_attribs.memoryClock)) continue;
        if (xp.parse_int("wavefrontSize", cal_attribs.wavefrontSize)) continue;
        if (xp.parse_int("numberOfSIMD", cal_attribs.numberOfSIMD)) continue;
        if (xp.parse_int("doublePrecision", n)) {
            // Any nonzero input is stored as 1, so write_xml() puts out 0 or 1 whatever number was
            // read.
            cal_attribs.doublePrecision = n ? 1 : 0;
            continue;
        }
        if (xp.parse_int("pitch_alignment", cal_attribs.pitch_alignment)) continue;
        if (xp.parse_int("surface_alignment", cal_attribs.surface_alignment)) continue;
        if (xp.parse_int("maxResource1DWidth", cal_attribs.maxResource1DWidth)) continue;
        if (xp.parse_int("maxResource2DWidth", cal_attribs.maxResource2DWidth)) continue;
        if (xp.parse_int("maxResource2DHeight", cal_attribs.maxResource2DHeight)) continue;
    }
    return ERR_XML_PARSE;
}

void COPROC_ATI::write_xml(MIOFILE& out, bool include_request) const {
    write_gpu_head(out, *this, "coproc_ati", name, "have_cal", have_cal, include_request);
    out.printf(
        "   <CALVersion>%s</CALVersion>\n"
        "   <target>%d</target>\n"
        "   <localRAM>%d</localRAM>\n"
        "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
        "   <engineClock>%u</engineClock>\n"
        "   <memoryClock>%d</memoryClock>\n"
        "   <wavefrontSize>%d</wavefrontSize>\n"
        "   <numberOfSIMD>%d</numberOfSIMD>\n"
        "   <doublePrecision>%d</doublePrecision>\n"
        "   <pitch_alignment>%d</pitch_alignment>\n"
        "   <surface_alignment>%d</surface_alignment>\n"
        "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
        "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
        "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
        cal_version, cal_attribs.target, cal_attribs.localRAM,
        cal_attribs.uncachedRemoteRAM, cal_attribs.cachedRemoteRAM, cal_attribs.engineClock,
        cal_attribs.memoryClock, cal_attribs.wavefrontSize, cal_attribs.numberOfSIMD,
        cal_attribs.doublePrecision, cal_attribs.pitch_alignment, cal_attribs.surface_alignment,
        cal_attribs.maxResource1DWidth, cal_attribs.maxResource2DWidth,
        cal_attribs.maxResource2DHeight);
    // These flags are written as empty elements, and only when set. An absent element leaves the
    // false that clear() stored.
    if (atirt_detected) out.printf("    <atirt_detected/>\n");
    if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc_ati>\n");
}

void COPROC_ATI::set_peak_flops() {
    double x = 0;
    if (cal_attribs.numberOfSIMD) {
        // Unsigned 32-bit product on purpose: the published estimate wraps the same way.
        uint32_t v = static_cast<uint32_t>(cal_attribs.numberOfSIMD) *
                     static_cast<uint32_t>(cal_attribs.wavefrontSize) * cal_attribs.engineClock *
                     5u;
        // The fake GPU's 32 * 32 * 50 * 5 is 256000, giving 2.56e11. A product of 0, for instance
        // from a missing wavefrontSize, leads to the default below and not to the OpenCL estimate.
        x = static_cast<double>(v) * 1e6;
    } else {
        x = opencl_peak_flops(opencl_prop, 80);
    }
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_ATI::description(char* buf, int len) const {
    if (len <= 0) return;
    // localRAM is printed undivided because it already counts megabytes; available_ram is in bytes
    // and has to be scaled.
    snprintf(buf, len, "%s (CAL version %s, %dMB, %.0fMB available, %.0f GFLOPS peak)", name,
             cal_version, cal_attribs.localRAM, available_ram / MEGA, peak_flops / GIGA);
}

void COPROC_ATI::fake(double ram, double avail_ram, int n) {
    fake_common(*this, PROC_KIND_ATI, n, avail_ram);
    copy_str(cal_version, "1.4.3", sizeof(cal_version));
    copy_str(name, "foobar", sizeof(name));
    have_cal = true;
    memset(&cal_attribs, 0, sizeof(cal_attribs));
    // Converts bytes to the megabytes localRAM holds: 1073741824 becomes 1024. The clamp covers
    // sizes an int cannot hold.
    cal_attribs.localRAM = clamp_to_int(ram / MEGA);
    cal_attribs.numberOfSIMD = 32;
    cal_attribs.wavefrontSize = 32;
    cal_attribs.engineClock = 50;
    set_peak_flops();
}

// ---- COPROC_INTEL

void COPROC_INTEL::clear() {
    clear_gpu(*this, PROC_KIND_INTEL_GPU);
    name[0] = 0;
    version[0] = 0;
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    int retval;
    clear();
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/coproc_intel_gpu")) {
            // This kind has no device properties outside the OpenCL block, so both the missing
            // speed and the missing RAM are derived from it. Without that block the speed is the
            // default and the RAM stays 0.
            if (!peak_flops) set_peak_flops();
            if (!available_ram) available_ram = static_cast<double>(opencl_prop.global_mem_size);
            return 0;
        }
        if (parse_gpu_element(xp, *this, retval)) {
            if (retval) return retval;
            continue;
        }
        if (xp.parse_str("name", name, sizeof(name))) continue;
        if (xp.parse_str("version", version, sizeof(version))) continue;
    }
    return ERR_XML_PARSE;
}

void COPROC_INTEL::write_xml(MIOFILE& out, bool include_request) const {
    // The null flag name makes the shared head leave out an own "have_" element; the false after
    // it is then not used.
    write_gpu_head(out, *this, "coproc_intel_gpu", name, nullptr, false, include_request);
    out.printf("   <version>%s</version>\n", version);
    if (have_opencl) opencl_prop.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc_intel_gpu>\n");
}

void COPROC_INTEL::set_peak_flops() {
    // Twenty units at 1000 MHz give 20 * 1000 * 8 = 160000, so 1.6e11. The default for a zero
    // product is lower here than for the other two kinds.
    double x = opencl_peak_flops(opencl_prop, 8);
    peak_flops = x > 0 ? x : 4.5e10;
}

void COPROC_INTEL::fake(double ram, double avail_ram, int n) {
    fake_common(*this, PROC_KIND_INTEL_GPU, n, avail_ram);
    copy_str(version, "1.4.3", sizeof(version));
    copy_str(name, "foobar", sizeof(name));
    have_opencl = true;
    set_peak_flops();
    // Converting a negative or NaN double to an unsigned type is undefined, and the comparison is
    // false for both, so they become 0.
    opencl_prop.global_mem_size = ram > 0 ? static_cast<unsigned long long>(ram) : 0;
}

// ---- COPROCS

void COPROCS::clear() {
    for (int i = 0; i < MAX_RSC; i++) entries[i].clear();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
    // The count must be 0 before add() so that the CPU lands in slot 0. add() starts its duplicate
    // search at slot 1 and depends on this layout.
    resource_count = 0;
    COPROC cpu;
    copy_str(cpu.type, proc_type_name_xml(PROC_KIND_CPU), sizeof(cpu.type));
    add(cpu);
}

// Copies the common part of c into the table, so later changes to the caller's object do not show
// there. Fullness is checked first: a duplicate offered to a full table reports the overflow, not
// the duplicate.
int COPROCS::add(const COPROC& c) {
    if (resource_count >= MAX_RSC) return ERR_BUFFER_OVERFLOW;
    for (int i = 1; i < resource_count; i++) {
        if (!strcmp(c.type, entries[i].type)) return ERR_DUPLICATE_COPROC;
    }
    entries[resource_count++] = c;
    return 0;
}

int COPROCS::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/coprocs")) return 0;
        COPROC* read = nullptr;
        if (xp.match_tag("coproc_cuda")) {
            // A GPU that fails to parse is wiped and not listed, yet reading goes on with the next
            // tag, so one bad block does not lose the others.
            if (nvidia.parse(xp)) {
                nvidia.clear();
            } else {
                read = &nvidia;
            }
        } else if (xp.match_tag("coproc_ati")) {
            if (ati.parse(xp)) {
                ati.clear();
            } else {
                read = &ati;
            }
        } else if (xp.match_tag("coproc_intel_gpu")) {
            if (intel_gpu.parse(xp)) {
                intel_gpu.clear();
            } else {
                read = &intel_gpu;
            }
        }
        // Copied only after the kind's parser has finished, so the entry includes the estimated
        // speed and RAM. Slots follow the order of the input; with a full table the GPU object
        // keeps its data but gets no entry.
        if (read && resource_count < MAX_RSC) entries[resource_count++] = *read;
    }
    return ERR_XML_PARSE;
}

void COPROCS::write_xml(MIOFILE& out, bool include_request) const {
    out.printf("    <coprocs>\n");
    // A count of 0 marks a kind as absent. The CPU entry is never written, and COPROCS::parse()
    // puts it back through clear().
    if (nvidia.count) nvidia.write_xml(out, include_request);
    if (ati.count) ati.write_xml(out, include_request);
    if (intel_gpu.count) intel_gpu.write_xml(out, include_request);
    out.printf("    </coprocs>\n");
}

void COPROCS::summary_string(char* buf, int len) const {
    if (len <= 0) return;
    char item[1024];
    // append_str() looks for the end of the existing text, so the buffer has to start out as an
    // empty string. With no GPUs that empty string is the result.
    buf[0] = 0;
    if (nvidia.count) {
        // Two fake NVIDIA GPUs with 1073741824 bytes and driver 131845 give "[CUDA|Fake NVIDIA
        // GPU|2|1024MB|131845|317]". Later kinds follow without a separator, and text that does
        // not fit in len is cut, possibly inside an item.
        snprintf(item, sizeof(item), "[CUDA|%s|%d|%dMB|%d|%d]", nvidia.cuda_prop.name,
                 nvidia.count, clamp_to_int(nvidia.cuda_prop.totalGlobalMem / MEGA),
                 nvidia.driver_version, nvidia.opencl_prop.device_version_number);
        append_str(buf, item, len);
    }
    if (ati.count) {
        snprintf(item, sizeof(item), "[CAL|%s|%d|%dMB|%s|%d]", ati.name, ati.count,
                 ati.cal_attribs.localRAM, ati.cal_version,
                 ati.opencl_prop.device_version_number);
        append_str(buf, item, len);
    }
    if (intel_gpu.count) {
        snprintf(item, sizeof(item), "[INTEL|%s|%d|%dMB|%s|%d]", intel_gpu.name, intel_gpu.count,
                 static_cast<int>(intel_gpu.opencl_prop.global_mem_size / 1048576ULL),
                 intel_gpu.version, intel_gpu.opencl_prop.device_version_number);
        append_str(buf, item, len);
    }
}

// ---- COPROC_REQ

int COPROC_REQ::parse(XML_PARSER& xp) {
    type[0] = 0;
    count = 0;
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (xp.parse_str("type", type, sizeof(type))) continue;
        if (xp.parse_double("count", count)) continue;
    }
    return ERR_XML_PARSE;
}
