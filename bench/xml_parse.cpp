// Parse speed of the pull parser: a 10 MiB document of repeated records read through a stdio
// MIOFILE with the record-reading loop every caller uses; and the bare item loop over a memory
// buffer. Reported as bytes per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "lib/xml/miofile.h"
#include "lib/xml/parse.h"

using namespace korvi;

namespace {

// Whole records are appended until the size reaches target, so the result overshoots by up to one
// record plus the closing tag. Record i carries its own number in four places, e.g. i = 7 gives id
// 7, name task_7, value 7.125 and count 7.
std::string make_document(size_t target) {
    std::string doc = "<?xml version=\"1.0\"?>\n<!-- synthetic records -->\n<records>\n";
    char rec[512];
    for (int i = 0; doc.size() < target; i++) {
        // A record stays under 300 bytes even with a ten-digit i, so rec never truncates it.
        snprintf(rec, sizeof rec,
                 "  <record id=\"%d\">\n"
                 "    <name>task_%d &amp; co</name>\n"
                 "    <value>%d.125</value>\n"
                 "    <count>%d</count>\n"
                 "    <flag/>\n"
                 "    <!-- a comment between items -->\n"
                 "    <desc><![CDATA[ text with <markup> inside ]]></desc>\n"
                 "    <unknown><x>1</x><y/></unknown>\n"
                 "  </record>\n",
                 i, i, i, i);
        doc += rec;
    }
    doc += "</records>\n";
    return doc;
}

// Built on the first call and kept for the whole run, so both benchmarks parse the same bytes.
const std::string& document() {
    static const std::string doc = make_document(10u << 20);
    return doc;
}

// The first call writes the document to disk; later calls only return the path. The process id in
// the name keeps concurrent runs apart.
const std::string& document_path() {
    static const std::string path = [] {
        std::string p = "/tmp/korvi_bench_xml_" + std::to_string(getpid());
        FILE* f = fopen(p.c_str(), "wb");
        fwrite(document().data(), 1, document().size(), f);
        fclose(f);
        return p;
    }();
    return path;
}

// The shape of every record reader: known elements by parse call, unknown ones skipped.
long read_records(XML_PARSER& xp) {
    // Returns the number of records closed by their end tag, or -1 when the opening records tag is
    // not found. A record cut off by the end of input is not counted.
    long n = 0;
    if (!xp.parse_start("records")) return -1;
    char name[256], desc[256];
    double value;
    int count;
    bool flag;
    while (!xp.get_tag()) {
        if (xp.match_tag("/records")) break;
        if (!xp.match_tag("record")) continue;
        while (!xp.get_tag()) {
            if (xp.match_tag("/record")) {
                n++;
                break;
            }
            if (xp.parse_str("name", name, sizeof name)) continue;
            if (xp.parse_double("value", value)) continue;
            if (xp.parse_int("count", count)) continue;
            if (xp.parse_bool("flag", flag)) continue;
            if (xp.parse_str("desc", desc, sizeof desc)) continue;
            // Reached only when no parse call took the item, as with the unknown element, whose
            // nested x and y must not be taken for fields.
            xp.skip_unexpected(xp.item_text, false, "bench");
        }
    }
    return n;
}

void BM_RecordsFromStdioFile(benchmark::State& state) {
    // Fetched before the timed loop, so generating and writing the file is not measured; opening
    // and closing it is.
    const std::string& path = document_path();
    for (auto _ : state) {
        FILE* f = fopen(path.c_str(), "r");
        MIOFILE mf;
        mf.init_file(f);
        XML_PARSER xp(&mf);
        long n = read_records(xp);
        // Catches both the -1 of a missing start tag and a count of zero.
        if (n <= 0) state.SkipWithError("records not read");
        benchmark::DoNotOptimize(n);
        fclose(f);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(document().size()));
}
BENCHMARK(BM_RecordsFromStdioFile)->Unit(benchmark::kMillisecond);

void BM_ItemsFromMemory(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        MIOFILE mf;
        mf.init_buf_read(doc.c_str());
        XML_PARSER xp(&mf);
        // Counts items without converting or skipping any, so nested elements are counted too.
        long items = 0;
        while (!xp.get_tag()) items++;
        benchmark::DoNotOptimize(items);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ItemsFromMemory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The file must outlast every run of the stdio benchmark, so it is removed only after all have
    // finished.
    unlink(document_path().c_str());
    return 0;
}
