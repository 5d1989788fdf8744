/*
 * Moves a HOST_INFO record to and from XML, in a full form and a short benchmark form. The full
 * form goes through XML_PARSER and MIOFILE, where parse consumes elements up to the closing tag
 * and write produces them. The benchmark form reads and writes a plain FILE line by line. Neither
 * reader resets the record first, so an element absent from the input leaves its field as it was;
 * call clear_host_info beforehand when old values must not survive.
 */
#include "korvi/host_info.h"

#include "korvi/error_codes.h"
#include "lib/xml/xml_text.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include "lib/xml/miofile.h"
#include "lib/xml/parse.h"

using namespace korvi;

// Zeroing the whole of a text array leaves it an empty string, which write relies on when it tests
// the first character of product_name and virtualbox_version. The contents of coprocs and
// cpu_opencl_prop are not reset here; for the latter, dropping the presence flag is enough to keep
// write from emitting it.
void HOST_INFO::clear_host_info() {
    timezone = 0;
    memset(domain_name, 0, sizeof(domain_name));
    memset(ip_addr, 0, sizeof(ip_addr));
    memset(host_cpid, 0, sizeof(host_cpid));
    p_ncpus = 0;
    memset(p_vendor, 0, sizeof(p_vendor));
    memset(p_model, 0, sizeof(p_model));
    memset(p_features, 0, sizeof(p_features));
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    memset(os_name, 0, sizeof(os_name));
    memset(os_version, 0, sizeof(os_version));
    memset(product_name, 0, sizeof(product_name));
    memset(virtualbox_version, 0, sizeof(virtualbox_version));
    cpu_opencl_prop_present = false;
}

// Expects the opening host_info tag to have been consumed already and returns 0 on reaching the
// closing one. With only_benchmarks set, just the p_ speed fields, p_calculated and
// p_vm_extensions_disabled are stored.
int HOST_INFO::parse(XML_PARSER& xp, bool only_benchmarks) {
    while (!xp.get_tag()) {
        if (!xp.item_is_tag) continue;
        if (xp.match_tag("/host_info")) return 0;
        if (xp.parse_double("p_fpops", p_fpops)) {
            // A negative speed is taken by its size, so -2500 is stored as 2500; the two speeds
            // below are treated alike.
            p_fpops = fabs(p_fpops);
            continue;
        }
        if (xp.parse_double("p_iops", p_iops)) {
            p_iops = fabs(p_iops);
            continue;
        }
        if (xp.parse_double("p_membw", p_membw)) {
            p_membw = fabs(p_membw);
            continue;
        }
        if (xp.parse_double("p_calculated", p_calculated)) continue;
        if (xp.parse_bool("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        // Everything past this point is left unstored in benchmark mode, so a field that mode
        // should read has to be tried above this line.
        if (only_benchmarks) continue;

        if (xp.parse_int("timezone", timezone)) continue;
        if (xp.parse_str("domain_name", domain_name, sizeof(domain_name))) continue;
        if (xp.parse_str("ip_addr", ip_addr, sizeof(ip_addr))) continue;
        if (xp.parse_str("host_cpid", host_cpid, sizeof(host_cpid))) continue;
        if (xp.parse_int("p_ncpus", p_ncpus)) continue;
        if (xp.parse_str("p_vendor", p_vendor, sizeof(p_vendor))) continue;
        if (xp.parse_str("p_model", p_model, sizeof(p_model))) continue;
        if (xp.parse_str("p_features", p_features, sizeof(p_features))) {
            // Features are kept in lower case whatever the input used. The cast to unsigned char
            // matters because tolower is undefined for negative values other than EOF, which a
            // plain char above 127 can be.
            for (char* p = p_features; *p; p++) {
                *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
            }
            continue;
        }
        if (xp.parse_double("m_nbytes", m_nbytes)) continue;
        if (xp.parse_double("m_cache", m_cache)) continue;
        if (xp.parse_double("m_swap", m_swap)) continue;
        if (xp.parse_double("d_total", d_total)) continue;
        if (xp.parse_double("d_free", d_free)) continue;
        if (xp.parse_str("os_name", os_name, sizeof(os_name))) continue;
        if (xp.parse_str("os_version", os_version, sizeof(os_version))) continue;
        if (xp.parse_str("virtualbox_version", virtualbox_version, sizeof(virtualbox_version)))
            continue;
        if (xp.match_tag("coprocs")) {
            coprocs.parse(xp);
            continue;
        }
        if (xp.match_tag("cpu_opencl_prop")) {
            // The flag is raised only when the nested parse returns 0, so write does not emit a
            // block that failed to read.
            if (!cpu_opencl_prop.parse(xp, "/cpu_opencl_prop")) cpu_opencl_prop_present = true;
            continue;
        }
    }
    // Reached when the parser delivers no further tag before the closing one; fields stored up to
    // then keep their new values.
    return ERR_XML_PARSE;
}

// The two switches let a caller leave out the network identity and the coprocessors. The record is
// const: texts are escaped into local buffers, and the stored fields remain unescaped.
int HOST_INFO::write(MIOFILE& out, bool include_net_info, bool include_coprocs) const {
    char pv[256], pm[256], pf[1024], osn[256], osv[256];
    out.printf(
        "<host_info>\n"
        "    <timezone>%d</timezone>\n",
        timezone);
    if (include_net_info) {
        out.printf(
            "    <domain_name>%s</domain_name>\n"
            "    <ip_addr>%s</ip_addr>\n",
            domain_name, ip_addr);
    }
    // Escaping has to come before the printf below, since a model name with "&" or "<" in it would
    // otherwise break the XML.
    xml_escape(p_vendor, pv, sizeof(pv));
    xml_escape(p_model, pm, sizeof(pm));
    xml_escape(p_features, pf, sizeof(pf));
    xml_escape(os_name, osn, sizeof(osn));
    xml_escape(os_version, osv, sizeof(osv));
    out.printf(
        "    <host_cpid>%s</host_cpid>\n"
        "    <p_ncpus>%d</p_ncpus>\n"
        "    <p_vendor>%s</p_vendor>\n"
        "    <p_model>%s</p_model>\n"
        "    <p_features>%s</p_features>\n"
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n"
        "    <os_name>%s</os_name>\n"
        "    <os_version>%s</os_version>\n",
        host_cpid, p_ncpus, pv, pm, pf, p_fpops, p_iops, p_membw, p_calculated,
        p_vm_extensions_disabled ? 1 : 0, m_nbytes, m_cache, m_swap, d_total, d_free, osn, osv);
    // An empty text is skipped altogether, so no empty element appears in the output.
    if (product_name[0]) {
        char buf[256];
        xml_escape(product_name, buf, sizeof(buf));
        out.printf("    <product_name>%s</product_name>\n", buf);
    }
    if (virtualbox_version[0]) {
        char buf[256];
        xml_escape(virtualbox_version, buf, sizeof(buf));
        out.printf("    <virtualbox_version>%s</virtualbox_version>\n", buf);
    }
    if (include_coprocs) coprocs.write_xml(out, false);
    if (cpu_opencl_prop_present) cpu_opencl_prop.write_xml(out, "cpu_opencl_prop", false);
    out.printf("</host_info>\n");
    return 0;
}

// Reads the block that write_cpu_benchmarks produces. It stops at the closing tag or at end of
// file and returns 0 in either case, and a field whose line is missing keeps its value. Matching
// is per line, so each element must sit on a line of its own.
int HOST_INFO::parse_cpu_benchmarks(FILE* in) {
    char buf[256];
    while (fgets(buf, sizeof(buf), in)) {
        if (strstr(buf, "<cpu_benchmarks>")) continue;
        if (strstr(buf, "</cpu_benchmarks>")) break;
        if (parse_double(buf, "<p_fpops>", p_fpops)) continue;
        if (parse_double(buf, "<p_iops>", p_iops)) continue;
        if (parse_double(buf, "<p_membw>", p_membw)) continue;
        if (parse_double(buf, "<p_calculated>", p_calculated)) continue;
        if (parse_double(buf, "<m_cache>", m_cache)) continue;
    }
    return 0;
}

// Besides the processor figures the block carries m_cache. The tags must stay in step with those
// parse_cpu_benchmarks looks for.
int HOST_INFO::write_cpu_benchmarks(FILE* out) const {
    fprintf(out,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%f</p_fpops>\n"
            "    <p_iops>%f</p_iops>\n"
            "    <p_membw>%f</p_membw>\n"
            "    <p_calculated>%f</p_calculated>\n"
            "    <m_cache>%f</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}
