// The UCI parser on whole file texts, one package or several. Whatever it accepts must hold
// only valid names and types, and must read back the same after being written out: a commit
// writes the package with the exporter, so a text that does not survive that loses settings.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/uci/uci_internal.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

void check_names(const uci_package& p)
{
    check(uci_valid_package_name(p.name));
    for (const uci_section& s : p.sections) {
        check(uci_valid_name(s.name));
        check(uci_valid_type(s.type));
        for (const uci_option& o : s.options) {
            check(uci_valid_name(o.name));
            check(o.type == UCI_TYPE_STRING || !o.values.empty());
        }
    }
}

bool same_option(const uci_option& a, const uci_option& b)
{
    return a.name == b.name && a.type == b.type &&
           (a.type == UCI_TYPE_STRING ? a.value == b.value : a.values == b.values);
}

bool same_section(const uci_section& a, const uci_section& b)
{
    if (a.name != b.name || a.type != b.type || a.anonymous != b.anonymous ||
        a.options.size() != b.options.size())
        return false;
    for (size_t i = 0; i < a.options.size(); ++i)
        if (!same_option(a.options[i], b.options[i]))
            return false;
    return true;
}

void check_round_trip(const uci_package& p)
{
    std::vector<uci_package> again;
    std::string error;
    check(uci_parse_text(uci_export_text(&p), "export", p.name.c_str(), true, again, error));
    check(again.size() == 1 && again[0].name == p.name);
    check(again[0].sections.size() == p.sections.size());
    for (size_t i = 0; i < p.sections.size(); ++i)
        check(same_section(p.sections[i], again[0].sections[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the mode: a named single package (a config file), a single
    // package named by its own "package" line (an import), or a multi-package text.
    const uint8_t mode = data[0] % 3;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const char* name = mode == 1 ? nullptr : "fuzzpkg";
    std::vector<uci_package> packages;
    std::string error;
    if (!uci_parse_text(text, "fuzz", name, mode != 2, packages, error)) {
        check(!error.empty() && packages.empty());  // a refusal says why and gives nothing
        return 0;
    }
    check(mode == 2 || packages.size() == 1);
    for (const uci_package& p : packages) {
        check_names(p);
        check_round_trip(p);
    }
    return 0;
}
