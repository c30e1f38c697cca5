// The UCI parser on whole file texts, one package or several. Whatever it accepts must hold
// only valid names and types, and must read back the same after being written out: a commit
// writes the package with the exporter, so a text that does not survive that loses settings.
// A named package text is also imported into a loaded package (how portwatch merges a
// settings file): its sections and options must then be there as the text gave them, the
// package's other options unchanged.
#include <cstdint>
#include <cstdio>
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

// An anonymous section added by an import is named when added, from its type alone (as
// libuci does); a reload names it from its options too, so only parsed names must match.
bool same_section(const uci_section& a, const uci_section& b, bool anonymous_names)
{
    if ((a.name != b.name && (anonymous_names || !a.anonymous)) || a.type != b.type ||
        a.anonymous != b.anonymous || a.options.size() != b.options.size())
        return false;
    for (size_t i = 0; i < a.options.size(); ++i)
        if (!same_option(a.options[i], b.options[i]))
            return false;
    return true;
}

void check_round_trip(const uci_package& p, bool anonymous_names = true)
{
    std::vector<uci_package> again;
    std::string error;
    check(uci_parse_text(uci_export_text(&p), "export", p.name.c_str(), true, again, error));
    check(again.size() == 1 && again[0].name == p.name);
    check(again[0].sections.size() == p.sections.size());
    for (size_t i = 0; i < p.sections.size(); ++i)
        check(same_section(p.sections[i], again[0].sections[i], anonymous_names));
}

const uci_section* find(const uci_package& p, const std::string& name)
{
    for (const uci_section& s : p.sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

const uci_option* find(const uci_section& s, const std::string& name)
{
    for (const uci_option& o : s.options)
        if (o.name == name)
            return &o;
    return nullptr;
}

const char* const base_text =
    "config a 'one'\n\toption x '1'\n\tlist l 'p'\n\tlist l 'q'\n"
    "config b\n\toption y '2'\n";

int import_text(uci_context* ctx, const std::string& text, uci_package** p)
{
    // fmemopen refuses an empty buffer on some C libraries: one blank line reads the same.
    std::string buffer = text.empty() ? std::string("\n") : text;
    FILE* f = fmemopen(buffer.data(), buffer.size(), "r");
    check(f != nullptr);
    int rc = uci_import(ctx, f, "fuzzpkg", p, true);
    std::fclose(f);
    return rc;
}

void check_merge(const std::string& text, const uci_package& parsed)
{
    uci_context* ctx = uci_alloc_context();
    uci_package* pkg = nullptr;
    check(import_text(ctx, base_text, &pkg) == UCI_OK && pkg);
    const uci_package base = *pkg;
    check(import_text(ctx, text, &pkg) == UCI_OK);
    size_t added = 0;
    for (const uci_section& s : parsed.sections) {
        if (s.anonymous) {
            ++added;
            continue;
        }
        const uci_section* merged = find(*pkg, s.name);
        check(merged && merged->type == s.type);
        for (const uci_option& o : s.options) {
            const uci_option* m = find(*merged, o.name);
            check(m && same_option(*m, o));
        }
        const uci_section* before = find(base, s.name);
        if (!before) {
            ++added;
            continue;
        }
        for (const uci_option& o : before->options)
            if (!find(s, o.name))
                check(find(*merged, o.name) && same_option(*find(*merged, o.name), o));
    }
    check(pkg->sections.size() == base.sections.size() + added);
    check_names(*pkg);
    check_round_trip(*pkg, false);
    uci_free_context(ctx);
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
    if (mode == 0)
        check_merge(text, packages[0]);
    return 0;
}
