/*
 * Checks how a host record is read from XML, written with optional parts, and exchanged as a small
 * benchmark block through a FILE. Parsing goes over whatever the record already holds, so fields
 * missing from the input keep their values. The writer's two flags add the network names and the
 * coprocessor set.
 */
#include "korvi/host_info.h"

#include "korvi/error_codes.h"
#include "tests/support/xml_doc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace korvi;

namespace {

std::string written(const HOST_INFO& h, bool net, bool coprocs) {
    static char buf[65536];
    MIOFILE out;
    out.init_buf_write(buf, sizeof(buf));
    EXPECT_EQ(h.write(out, net, coprocs), 0);
    return buf;
}

// The temporary file is rewound so that the reader starts at its first byte; the caller closes it,
// which also deletes it.
FILE* file_with(const std::string& text) {
    FILE* f = tmpfile();
    fputs(text.c_str(), f);
    rewind(f);
    return f;
}

}  // namespace

TEST(HostInfo, ReadingRules) {
    HOST_INFO h;
    h.m_swap = 77;  // not in the input: kept
    XML_DOC d("<host_info>\n<p_fpops>-2.5e9</p_fpops>\n<p_features>FPU SSE2 AVX</p_features>\n"
          "<product_name>never read</product_name>\n<timezone>-3600</timezone>\n"
          "<p_model>A &amp; B</p_model>\n</host_info>\n");
    ASSERT_EQ(h.parse(d.xp, false), 0);
    // The sign of a speed is dropped, feature names are lowered and entities are decoded, while a
    // negative timezone stays as it is.
    EXPECT_EQ(h.p_fpops, 2.5e9);
    EXPECT_STREQ(h.p_features, "fpu sse2 avx");
    EXPECT_STREQ(h.product_name, "");
    EXPECT_STREQ(h.p_model, "A & B");
    EXPECT_EQ(h.timezone, -3600);
    EXPECT_EQ(h.m_swap, 77);

    HOST_INFO b;
    XML_DOC bench("<host_info><timezone>5</timezone><p_fpops>3</p_fpops><p_iops>-4</p_iops>"
              "<p_vm_extensions_disabled/></host_info>");
    // With the second argument true the timezone is passed over, but the speeds and the extensions
    // flag are still taken. An empty flag element counts as true.
    ASSERT_EQ(b.parse(bench.xp, true), 0);
    EXPECT_EQ(b.timezone, 0);
    EXPECT_EQ(b.p_fpops, 3);
    EXPECT_EQ(b.p_iops, 4);
    EXPECT_TRUE(b.p_vm_extensions_disabled);
}

TEST(HostInfo, CutOffOpenclBlockIsNotPresent) {
    HOST_INFO h;
    XML_DOC d("<host_info><cpu_opencl_prop><name>cpu</name>");
    // The flag is set only once the nested block has been read to its end tag, so the name read
    // before the cut does not make it present.
    EXPECT_EQ(h.parse(d.xp, false), ERR_XML_PARSE);
    EXPECT_FALSE(h.cpu_opencl_prop_present);

    XML_DOC ok("<host_info><cpu_opencl_prop><name>cpu</name></cpu_opencl_prop></host_info>");
    ASSERT_EQ(h.parse(ok.xp, false), 0);
    EXPECT_TRUE(h.cpu_opencl_prop_present);
    std::string w = written(h, false, false);
    EXPECT_NE(w.find("   <cpu_opencl_prop>\n      <name>cpu</name>\n"), std::string::npos);
    EXPECT_NE(w.find("   </cpu_opencl_prop>\n</host_info>\n"), std::string::npos);
}

TEST(HostInfo, WriterOptions) {
    HOST_INFO h;
    snprintf(h.domain_name, sizeof(h.domain_name), "box");
    snprintf(h.os_name, sizeof(h.os_name), "Linux <x>");
    std::string w = written(h, false, false);
    EXPECT_EQ(w.find("domain_name"), std::string::npos);
    EXPECT_EQ(w.find("ip_addr"), std::string::npos);
    EXPECT_EQ(w.find("product_name"), std::string::npos);
    EXPECT_EQ(w.find("virtualbox_version"), std::string::npos);
    EXPECT_EQ(w.find("coprocs"), std::string::npos);
    // Only the opening bracket is escaped; the closing one is written as it is.
    EXPECT_NE(w.find("    <os_name>Linux &lt;x></os_name>\n"), std::string::npos);
    EXPECT_EQ(w.rfind("<host_info>\n    <timezone>0</timezone>\n    <host_cpid></host_cpid>\n", 0),
              0u);

    w = written(h, true, true);
    EXPECT_NE(w.find("    <timezone>0</timezone>\n    <domain_name>box</domain_name>\n"
                     "    <ip_addr></ip_addr>\n    <host_cpid>"),
              std::string::npos);
    // An empty coprocessor set still writes its pair of tags, unlike an empty product name, which
    // is left out.
    EXPECT_NE(w.find("    <os_version></os_version>\n    <coprocs>\n    </coprocs>\n</host_info>\n"),
              std::string::npos);
}

TEST(HostInfo, CpuBenchmarksBlock) {
    HOST_INFO h;
    h.p_fpops = 1e9;
    h.p_iops = 2e9;
    h.p_membw = 3;
    h.p_calculated = 4;
    h.m_cache = 5;
    FILE* f = tmpfile();
    h.write_cpu_benchmarks(f);
    rewind(f);
    char buf[512];
    // One byte is held back for the NUL that the string comparison needs.
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    buf[n] = 0;
    EXPECT_STREQ(buf,
                 "<cpu_benchmarks>\n    <p_fpops>1000000000.000000</p_fpops>\n"
                 "    <p_iops>2000000000.000000</p_iops>\n    <p_membw>3.000000</p_membw>\n"
                 "    <p_calculated>4.000000</p_calculated>\n    <m_cache>5.000000</m_cache>\n"
                 "</cpu_benchmarks>\n");
    fclose(f);

    HOST_INFO r;
    f = file_with("<cpu_benchmarks>\n<p_fpops>7.5</p_fpops>\n<p_iops>inf</p_iops>\n"
                  "<p_membw>x</p_membw>\n</cpu_benchmarks>\n<m_cache>9</m_cache>\n");
    EXPECT_EQ(r.parse_cpu_benchmarks(f), 0);
    fclose(f);
    EXPECT_EQ(r.p_fpops, 7.5);
    EXPECT_EQ(r.p_iops, 0);   // not finite: unchanged
    EXPECT_EQ(r.p_membw, 0);  // does not convert
    EXPECT_EQ(r.m_cache, 0);  // after the end of the block

    // Input without the block is no error, and the 7.5 from the previous read must survive it.
    f = file_with("<other>\n<stuff/>\n</other>\n");
    EXPECT_EQ(r.parse_cpu_benchmarks(f), 0);
    fclose(f);
    EXPECT_EQ(r.p_fpops, 7.5);
}
