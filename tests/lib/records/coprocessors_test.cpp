/*
 * Exercises the coprocessor records: XML text is parsed into them, missing values such as peak
 * speed and free memory are derived, and the result is checked field by field or written out and
 * compared as text. Input goes through an XML_DOC whose parser is handed to parse, output through
 * a MIOFILE bound to a plain buffer. Many expected numbers are spelled out as products, so they
 * double as the formulas. Several tests parse into the same record twice to show what an earlier
 * parse leaves behind.
 */
#include "korvi/coprocessors.h"

#include "korvi/error_codes.h"
#include "tests/support/xml_doc.h"

#include <gtest/gtest.h>

#include <string>

using namespace korvi;

namespace {

std::string cuda(const std::string& body) {
    return "<coproc_cuda>\n" + body + "</coproc_cuda>\n";
}

// Units and clock are the two factors of the OpenCL speed estimate; the block is nested inside a
// device element by the callers.
std::string opencl(unsigned units, unsigned mhz) {
    return "<coproc_opencl><max_compute_units>" + std::to_string(units) +
           "</max_compute_units><max_clock_frequency>" + std::to_string(mhz) +
           "</max_clock_frequency></coproc_opencl>\n";
}

template <class T>
std::string written(const T& rec, bool include_request) {
    // There is one static buffer per record type and the next call overwrites it. The return
    // converts it to a std::string first, so an earlier result stays valid.
    static char buf[65536];
    MIOFILE out;
    out.init_buf_write(buf, sizeof(buf));
    rec.write_xml(out, include_request);
    return buf;
}

}  // namespace

// The CUDA estimate is clockRate * 1000 * multiProcessorCount * two factors chosen by the compute
// capability: 8 and 3 for major 1, 32 and 2 for 2.0, 48 and 2 for 2.1, 192 and 2 for major 7. The
// first case gives 1.5e9 * 16 * 48 * 2 = 2.304e12. With a zero clock the OpenCL block is used
// instead, and without one the default 5e10. A peak_flops in the input beats the estimate.
TEST(Coprocessors, NvidiaPeakFlops) {
    struct CASE {
        std::string body;
        double peak;
    };
    // In the OpenCL case 14 * 1150 * 16 = 257600, times 1e6 gives 2.576e11. The product is cut to
    // 32 bits before the factor 1e6 is applied, and 65536 * 65536 is exactly 2^32, hence 0.
    const CASE cases[] = {
        {"<clockRate>1500000</clockRate><multiProcessorCount>16</multiProcessorCount>"
         "<major>2</major><minor>1</minor>",
         2.304e12},
        {"<clockRate>1500000</clockRate><multiProcessorCount>16</multiProcessorCount>"
         "<major>2</major><minor>0</minor>",
         1.5e6 * 1000 * 16 * 32 * 2},
        {"<clockRate>1000000</clockRate><multiProcessorCount>2</multiProcessorCount>"
         "<major>1</major>",
         1e6 * 1000 * 2 * 8 * 3},
        {"<clockRate>1000000</clockRate><multiProcessorCount>2</multiProcessorCount>"
         "<major>7</major>",
         1e6 * 1000 * 2 * 192 * 2},
        {"<clockRate>0</clockRate>", 5e10},
        {"<clockRate>0</clockRate>" + opencl(14, 1150), 2.576e11},
        // The OpenCL product wraps in 32 bits: 100000 * 100000 * 16 mod 2^32 = 1086210048.
        {opencl(100000, 100000), 1086210048.0 * 1e6},
        // ... and a wrap to exactly 0 falls back to the default.
        {opencl(65536, 65536), 5e10},
        {"<peak_flops>123</peak_flops><clockRate>1500000</clockRate>", 123},
    };
    for (const CASE& c : cases) {
        XML_DOC d(cuda(c.body));
        COPROC_NVIDIA nv;
        ASSERT_EQ(nv.parse(d.xp), 0) << c.body;
        // Comparing doubles exactly works because the expected values are whole numbers below
        // 2^53.
        EXPECT_EQ(nv.peak_flops, c.peak) << c.body;
    }
}

// With no available_ram in the input, totalGlobalMem supplies it, and a delay that was not given
// reads -1. The unknown stray element is passed over without failing the parse.
TEST(Coprocessors, NvidiaDerivedValuesAndLists) {
    XML_DOC d(cuda("<count>3</count><totalGlobalMem>2147483648</totalGlobalMem>"
               "<maxThreadsDim>512 512 64</maxThreadsDim><maxGridSize>7</maxGridSize>"
               "<pci_info><bus_id>4</bus_id><device_id>5</device_id><domain_id>6</domain_id>"
               "</pci_info><stray>text</stray>"));
    COPROC_NVIDIA nv;
    nv.cuda_prop.maxGridSize[1] = 99;  // parse clears first
    ASSERT_EQ(nv.parse(d.xp), 0);
    EXPECT_STREQ(nv.type, "NVIDIA");
    EXPECT_EQ(nv.estimated_delay, -1);
    EXPECT_EQ(nv.available_ram, 2147483648.0);
    EXPECT_EQ(nv.cuda_prop.maxThreadsDim[0], 512);
    EXPECT_EQ(nv.cuda_prop.maxThreadsDim[1], 512);
    EXPECT_EQ(nv.cuda_prop.maxThreadsDim[2], 64);
    EXPECT_EQ(nv.cuda_prop.maxGridSize[0], 7);
    // The list "7" fills just the first place; the second reads 0 and not the planted 99.
    EXPECT_EQ(nv.cuda_prop.maxGridSize[1], 0);
    EXPECT_EQ(nv.pci_infos[0].bus_id, 4);
    EXPECT_EQ(nv.pci_infos[0].domain_id, 6);

    // Without the request fields the pci_info entries of every instance are written.
    std::string w = written(nv, false);
    EXPECT_NE(w.find("   <maxThreadsDim>512 512 64</maxThreadsDim>\n"), std::string::npos);
    // The count is 3 but the input held one pci_info, so the entry with 4, 5 and 6 comes first and
    // another entry follows it.
    EXPECT_NE(w.find("<pci_info>\n   <bus_id>4</bus_id>\n   <device_id>5</device_id>\n"
                     "   <domain_id>6</domain_id>\n</pci_info>\n<pci_info>\n"),
              std::string::npos);
    EXPECT_EQ(w.find("<req_secs>"), std::string::npos);
    EXPECT_EQ(w.find("<coproc_opencl>"), std::string::npos);  // have_opencl is off
    w = written(nv, true);
    EXPECT_EQ(w.find("<pci_info>"), std::string::npos);
    EXPECT_NE(w.find("   <have_opencl>0</have_opencl>\n   <req_secs>0.000000</req_secs>\n"
                     "   <req_instances>0.000000</req_instances>\n"
                     "   <estimated_delay>-1.000000</estimated_delay>\n   <peak_flops>"),
              std::string::npos);
}

// CALVersion a.b.c becomes a * 10000000 + b * 10000 + c, so 1.4.1848 gives 10000000 + 40000 + 1848
// = 10041848; two parts are not enough and leave 0. localRAM counts megabytes: 1024 * 1048576 =
// 1073741824 bytes. An available_ram in the input, 5 here, is taken as it is.
TEST(Coprocessors, AtiDerivedValues) {
    struct CASE {
        std::string body;
        int cal_version_number;
        double available_ram;
        double peak;
    };
    // The CAL estimate is SIMDs * wavefront size * engine clock * 5 * 1e6, in the second case
    // 9.472e12. Without those values the OpenCL block is used with a factor of 80, giving 6.4e11
    // in the third, and with neither the result is 5e10.
    const CASE cases[] = {
        {"<CALVersion>1.4.1848</CALVersion><localRAM>1024</localRAM>", 10041848, 1073741824.0,
         5e10},
        {"<CALVersion>1.4</CALVersion><available_ram>5</available_ram><numberOfSIMD>32"
         "</numberOfSIMD><wavefrontSize>64</wavefrontSize><engineClock>925</engineClock>",
         0, 5, 32.0 * 64 * 925 * 5 * 1e6},
        {"<coproc_opencl><max_compute_units>10</max_compute_units><max_clock_frequency>800"
         "</max_clock_frequency></coproc_opencl>",
         0, 0, 10.0 * 800 * 80 * 1e6},
    };
    for (const CASE& c : cases) {
        XML_DOC d("<coproc_ati>" + c.body + "</coproc_ati>");
        COPROC_ATI ati;
        ASSERT_EQ(ati.parse(d.xp), 0) << c.body;
        EXPECT_EQ(ati.cal_version_number, c.cal_version_number) << c.body;
        EXPECT_EQ(ati.available_ram, c.available_ram) << c.body;
        EXPECT_EQ(ati.peak_flops, c.peak) << c.body;
    }
}

TEST(Coprocessors, IntelDerivedValues) {
    XML_DOC d("<coproc_intel_gpu><name>HD</name>"
          "<coproc_opencl><global_mem_size>1000</global_mem_size><max_compute_units>24"
          "</max_compute_units><max_clock_frequency>1150</max_clock_frequency></coproc_opencl>"
          "</coproc_intel_gpu>");
    COPROC_INTEL intel;
    ASSERT_EQ(intel.parse(d.xp), 0);
    EXPECT_EQ(intel.peak_flops, 24.0 * 1150 * 8 * 1e6);
    EXPECT_EQ(intel.available_ram, 1000);

    // The same record is parsed again, so the default of 4.5e10 also shows that the 2.208e11 of
    // the first device was dropped.
    XML_DOC empty("<coproc_intel_gpu></coproc_intel_gpu>");
    ASSERT_EQ(intel.parse(empty.xp), 0);
    EXPECT_EQ(intel.peak_flops, 4.5e10);
    EXPECT_STREQ(intel.type, "intel_gpu");
}

// A version "OpenCL M.N" becomes M * 100 + N, so 2.1 gives 201. A number after an opening
// parenthesis is stored times 100, so 1084.4 gives 108440; text without such a number gives
// revision 0.
TEST(Coprocessors, OpenclVersionNumbers) {
    struct CASE {
        const char* version;
        int number;  // -1: not derived (stays at its earlier value 0)
        int revision;
    };
    const CASE cases[] = {
        {"OpenCL 1.2 AMD-APP (1084.4)", 102, 108440},
        {"OpenCL 2.1 NEO", 201, 0},
        {"OpenCL 3.0 CUDA (470.57)", 300, 47057},
        {"(12.5)", -1, 0},  // a '(' at the very start is not looked at
        {"Version 1.1 (x)", -1, 0},
    };
    for (const CASE& c : cases) {
        OPENCL_DEVICE_PROP p;
        std::string text = std::string("<coproc_opencl><opencl_device_version>") + c.version +
                           "</opencl_device_version></coproc_opencl>";
        XML_DOC d(text);
        // The caller names the end tag, slash included, so the same reader serves elements of
        // different names, such as "/p" below.
        ASSERT_EQ(p.parse(d.xp, "/coproc_opencl"), 0);
        EXPECT_EQ(p.device_version_number, c.number < 0 ? 0 : c.number) << c.version;
        EXPECT_EQ(p.driver_revision, c.revision) << c.version;
    }

    // A shorter value over a longer one: only the current text counts.
    OPENCL_DEVICE_PROP p;
    XML_DOC d1("<p><opencl_device_version>OpenCL 1.0 long text (777.7)</opencl_device_version></p>");
    ASSERT_EQ(p.parse(d1.xp, "/p"), 0);
    EXPECT_EQ(p.driver_revision, 77770);
    XML_DOC d2("<p><opencl_device_version>OpenCL 1.1</opencl_device_version></p>");
    ASSERT_EQ(p.parse(d2.xp, "/p"), 0);
    EXPECT_EQ(p.driver_revision, 0);
    EXPECT_EQ(p.device_version_number, 101);

    // Input that ends before the closing tag is an error, but a value read up to there remains in
    // the record.
    XML_DOC cut("<p><name>x</name>");
    EXPECT_EQ(p.parse(cut.xp, "/p"), ERR_XML_PARSE);
    EXPECT_STREQ(p.name, "x");
}

TEST(Coprocessors, SetOfCoprocessors) {
    XML_DOC d("<coprocs>\n" + cuda("<count>1</count>") +
          "<coproc_ati><count>2</count></coproc_ati>\n<unknown><count>9</count></unknown>\n"
          "</coprocs>\n");
    // Entry 0 is the CPU without any input, so two recognised devices make a count of 3. The
    // unknown element is skipped together with its contents.
    COPROCS c;
    ASSERT_EQ(c.parse(d.xp), 0);
    EXPECT_EQ(c.resource_count, 3);
    EXPECT_STREQ(c.entries[0].type, "CPU");
    EXPECT_STREQ(c.entries[1].type, "NVIDIA");
    EXPECT_STREQ(c.entries[2].type, "ATI");
    EXPECT_EQ(c.entries[2].count, 2);
    EXPECT_EQ(c.intel_gpu.count, 0);

    MIOFILE out;
    char buf[16384];
    out.init_buf_write(buf, sizeof(buf));
    c.write_xml(out, false);
    std::string w = buf;
    // rfind with position 0 is a starts-with test: it can match only at the very beginning.
    EXPECT_EQ(w.rfind("    <coprocs>\n<coproc_cuda>\n", 0), 0u);
    EXPECT_NE(w.find("</coproc_cuda>\n<coproc_ati>\n"), std::string::npos);
    EXPECT_EQ(w.find("coproc_intel_gpu"), std::string::npos);
    const std::string tail = "</coproc_ati>\n    </coprocs>\n";
    ASSERT_GE(w.size(), tail.size());
    EXPECT_EQ(w.substr(w.size() - tail.size()), tail);

    // A kind cut off by the end of input is cleared, and the set then fails.
    XML_DOC cut("<coprocs>\n<coproc_cuda>\n<count>4</count>\n");
    // The set still holds NVIDIA and ATI from the first parse; the count of 1 shows that just the
    // CPU entry is left.
    EXPECT_EQ(c.parse(cut.xp), ERR_XML_PARSE);
    EXPECT_EQ(c.nvidia.count, 0);
    EXPECT_EQ(c.resource_count, 1);
}

// The table has 8 entries and the CPU holds entry 0, so NVIDIA takes entry 1 and the loop fills
// entries 2 to 7.
TEST(Coprocessors, AddRefusesDuplicatesAndOverflow) {
    COPROCS c;
    COPROC gpu;
    snprintf(gpu.type, sizeof(gpu.type), "NVIDIA");
    EXPECT_EQ(c.add(gpu), 0);
    EXPECT_EQ(c.add(gpu), ERR_DUPLICATE_COPROC);
    EXPECT_EQ(ERR_DUPLICATE_COPROC, -220);
    for (int i = 2; i < MAX_RSC; i++) {
        snprintf(gpu.type, sizeof(gpu.type), "kind%d", i);
        EXPECT_EQ(c.add(gpu), 0);
    }
    EXPECT_EQ(c.resource_count, 8);
    // This type is not in the table yet, so the refusal comes from the lack of room and not from
    // the duplicate check.
    snprintf(gpu.type, sizeof(gpu.type), "one more");
    EXPECT_EQ(c.add(gpu), ERR_BUFFER_OVERFLOW);
    c.clear();
    EXPECT_EQ(c.resource_count, 1);
    EXPECT_STREQ(c.entries[0].type, "CPU");
}

TEST(Coprocessors, BareCoprocAndRequest) {
    // 100 numbers: only 64 have a place.
    std::string nums;
    for (int i = 0; i < 100; i++) nums += std::to_string(i % 10) + " ";
    XML_DOC d("<coproc><type>ATI</type><count>2</count><device_nums>" + nums +
          "</device_nums></coproc>");
    COPROC c;
    ASSERT_EQ(c.parse(d.xp), 0);
    // Place i holds i % 10, so places 13 and 63 both hold 3. The 36 surplus numbers are dropped
    // without an error.
    EXPECT_EQ(c.device_nums[0], 0);
    EXPECT_EQ(c.device_nums[13], 3);
    EXPECT_EQ(c.device_nums[63], 3);

    XML_DOC few("<coproc><type>x</type><device_nums>5 7</device_nums></coproc>");
    ASSERT_EQ(c.parse(few.xp), 0);
    EXPECT_EQ(c.device_nums[1], 7);
    EXPECT_EQ(c.device_nums[2], 2);

    XML_DOC untyped("<coproc><count>2</count></coproc>");
    // A type is required: a count alone fails, here and for the request below.
    EXPECT_EQ(c.parse(untyped.xp), ERR_XML_PARSE);

    COPROC_REQ r;
    XML_DOC req("<coproc><type>NVIDIA</type><count>0.5</count></coproc>");
    ASSERT_EQ(r.parse(req.xp), 0);
    EXPECT_STREQ(r.type, "NVIDIA");
    EXPECT_EQ(r.count, 0.5);
    XML_DOC noreq("<coproc><count>1</count></coproc>");
    EXPECT_EQ(r.parse(noreq.xp), ERR_XML_PARSE);

    char buf[256];
    MIOFILE out;
    out.init_buf_write(buf, sizeof(buf));
    snprintf(c.type, sizeof(c.type), "CPU");
    c.count = 4;
    c.write_xml(out);
    EXPECT_STREQ(buf, "<coproc>\n   <type>CPU</type>\n   <count>4</count>\n</coproc>\n");
}

// One function gives the names used in files, the other those shown to people. A number that is no
// known kind, too large or negative, yields "unknown".
TEST(Coprocessors, KindNames) {
    EXPECT_STREQ(proc_type_name_xml(PROC_KIND_CPU), "CPU");
    EXPECT_STREQ(proc_type_name_xml(PROC_KIND_INTEL_GPU), "intel_gpu");
    EXPECT_STREQ(proc_type_name(PROC_KIND_ATI), "AMD/ATI GPU");
    EXPECT_STREQ(proc_type_name(PROC_KIND_NVIDIA), "NVIDIA GPU");
    EXPECT_STREQ(proc_type_name(7), "unknown");
    EXPECT_STREQ(proc_type_name_xml(-1), "unknown");
}

TEST(Coprocessors, FakeDevicesDescriptionsAndSummary) {
    COPROCS c;
    // The driver version packs three parts: 467 * 65536 + 200 * 256 + 11 = 30656523, shown as
    // 467.200.11 in the description.
    c.nvidia.fake(30656523, 1048576.0 * 512, 1048576.0 * 256, 2);
    c.ati.fake(1048576.0 * 1024, 1048576.0 * 1000, 1);
    c.intel_gpu.fake(1048576.0 * 300, 1048576.0 * 100, 1000);  // count beyond 64 devices
    EXPECT_EQ(c.nvidia.peak_flops, 4.2e11);
    EXPECT_EQ(c.ati.peak_flops, 2.56e11);
    EXPECT_EQ(c.intel_gpu.peak_flops, 4.5e10);
    EXPECT_EQ(c.ati.cal_attribs.localRAM, 1024);
    // The count of 1000 is kept, as the summary below shows, but there are device numbers for 64
    // devices only, and the last one is its own index.
    EXPECT_EQ(c.intel_gpu.device_nums[63], 63);

    char buf[1024];
    c.nvidia.description(buf, sizeof(buf));
    EXPECT_STREQ(buf,
                 "Fake NVIDIA GPU (driver version 467.200.11, CUDA version 2.2, compute "
                 "capability 1.2, 512MB, 256MB available, 420 GFLOPS peak)");
    c.nvidia.driver_version = 0;
    c.nvidia.cuda_version = 0;
    // A version of 0 prints as "unknown". A size of 40 leaves 39 characters and the terminating
    // NUL, so the text stops right after that word.
    c.nvidia.description(buf, 40);
    EXPECT_STREQ(buf, "Fake NVIDIA GPU (driver version unknown");
    // The summary prints the packed driver version as a plain number, so the value is put back
    // before it is built.
    c.nvidia.driver_version = 30656523;
    c.ati.description(buf, sizeof(buf));
    EXPECT_STREQ(buf, "foobar (CAL version 1.4.3, 1024MB, 1000MB available, 256 GFLOPS peak)");

    c.summary_string(buf, sizeof(buf));
    EXPECT_STREQ(buf,
                 "[CUDA|Fake NVIDIA GPU|2|512MB|30656523|317][CAL|foobar|1|1024MB|1.4.3|0]"
                 "[INTEL|foobar|1000|300MB|1.4.3|0]");
    c.summary_string(buf, 20);
    EXPECT_STREQ(buf, "[CUDA|Fake NVIDIA G");
}

// Memory is shown in units of 1048576 bytes, so 3 << 30 prints as 3072MB, and speed is rounded to
// whole GFLOPS: 3788.8 prints as 3789. The trailing space of the device version is not printed.
// The usage changes just the words between the device number and the colon.
TEST(Coprocessors, OpenclDescriptionByUsage) {
    OPENCL_DEVICE_PROP p;
    snprintf(p.name, sizeof(p.name), "Tahiti");
    snprintf(p.opencl_driver_version, sizeof(p.opencl_driver_version), "1800.11");
    snprintf(p.opencl_device_version, sizeof(p.opencl_device_version), "OpenCL 1.2 ");
    // The ULL suffix is needed because 3 << 30 is 3221225472, more than a 32-bit int can hold.
    p.global_mem_size = 3ULL << 30;
    p.opencl_available_ram = 1048576.0 * 2048;
    p.peak_flops = 3.7888e12;
    p.device_num = 1;
    const char* tail =
        "Tahiti (driver version 1800.11, device version OpenCL 1.2, 3072MB, 2048MB available, "
        "3789 GFLOPS peak)";
    struct CASE {
        int usage;
        std::string want;
    };
    const CASE cases[] = {
        {USAGE_IGNORED, std::string("OpenCL: AMD/ATI GPU 1 (ignored by config): ") + tail},
        {USAGE_USED, std::string("OpenCL: AMD/ATI GPU 1: ") + tail},
        {USAGE_UNUSED, std::string("OpenCL: AMD/ATI GPU 1 (not used): ") + tail},
    };
    for (const CASE& c : cases) {
        p.is_used = c.usage;
        char buf[512];
        p.description(buf, sizeof(buf), proc_type_name(PROC_KIND_ATI));
        EXPECT_EQ(buf, c.want);
    }
}
