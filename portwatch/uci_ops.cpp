#include "portwatch/uci_ops.h"

#include <cstdlib>
#include <cstring>

#include "platform/log/log.h"
#include "portwatch/defaults.h"

namespace pw {

namespace {

// Without an option the reference ends at the section, as in network.ppp, and stands for the
// section itself.
std::string ref_text(const char* package, const char* section, const char* option)
{
    std::string ref = package;
    ref += '.';
    ref += section;
    if (option) {
        ref += '.';
        ref += option;
    }
    return ref;
}

// Resolves the reference; true only when every named part was found.
bool lookup_complete(uci_context* ctx, uci_ptr& ptr, const std::string& ref, bool extended)
{
    if (uci_lookup_ptr(ctx, &ptr, ref.c_str(), extended) != UCI_OK)
        return false;
    // UCI_OK alone is not enough: libuci also returns it when the package exists but the section
    // or option does not.
    return (ptr.flags & UCI_LOOKUP_COMPLETE) != 0;
}

// The plain value or section type the pointer resolved to, if any.
std::optional<std::string> resolved_text(const uci_ptr& ptr, bool section_type_allowed)
{
    if (ptr.o) {
        // A list has no single value, so it counts as not found.
        if (ptr.o->type != UCI_TYPE_STRING)
            return std::nullopt;
        return ptr.o->value;
    }
    // The has_option check keeps a section type from being returned as the value of an option that
    // was asked for by name.
    if (ptr.s && section_type_allowed && !ptr.has_option)
        return ptr.s->type;
    return std::nullopt;
}

}  // namespace

uci_context* uci_init()
{
    uci_context* ctx = uci_alloc_context();
    if (!ctx) {
        ULOG_CRIT("Unable to allocate uci_context. Exiting...");
        log_close();
        std::exit(1);
    }
    return ctx;
}

void uci_cleanup(uci_context* ctx)
{
    if (ctx)
        uci_free_context(ctx);
}

std::optional<std::string> ucix_get_option(uci_context* ctx, const char* package,
                                           const char* section, const char* option)
{
    uci_ptr ptr;
    if (!lookup_complete(ctx, ptr, ref_text(package, section, option), false))
        return std::nullopt;
    return resolved_text(ptr, true);
}

int ucix_get_int(uci_context* ctx, const char* package, const char* section, const char* option,
                 int def)
{
    uci_ptr ptr;
    if (!lookup_complete(ctx, ptr, ref_text(package, section, option), false))
        return def;
    std::optional<std::string> text = resolved_text(ptr, false);
    if (!text)
        return def;
    // atoi takes the leading number, so 12abc gives 12; text without one gives 0 and not def.
    return std::atoi(text->c_str());
}

int ucix_add_option(uci_context* ctx, const char* package, const char* section, const char* option,
                    const char* value)
{
    uci_ptr ptr;
    // The value is set on the resolved pointer rather than parsed out of "a.b.c=value",
    // so any text (dots, equals signs) is stored as it stands.
    int rc = uci_lookup_ptr(ctx, &ptr, ref_text(package, section, option).c_str(), false);
    if (rc != UCI_OK)
        return rc;
    ptr.value = value;
    ptr.has_value = true;
    return uci_set(ctx, &ptr);
}

int ucix_commit(uci_context* ctx, const char* package)
{
    // Finds only packages already loaded in this context; for others there is nothing to commit
    // and the result is 1.
    uci_package* p = uci_lookup_package(ctx, package);
    if (!p)
        return 1;
    return uci_commit(ctx, &p, false);
}

int ucix_import_file(uci_context* ctx, const char* package, const char* path)
{
    FILE* f = std::fopen(path, "r");
    if (!f)
        return 1;
    // Takes the loaded package or loads it, so that the import merges into its sections; with a
    // null pointer uci_import makes a new package.
    uci_package* p = uci_lookup_package(ctx, package);
    if (!p && uci_load(ctx, package, &p) != UCI_OK)
        p = nullptr;  // import into a new one
    int rc = uci_import(ctx, f, package, &p, true);
    std::fclose(f);
    if (rc != UCI_OK)
        return 2;
    if (!p)
        p = uci_lookup_package(ctx, package);
    if (!p)
        return 2;
    // Stores the pending changes; the package's own file is rewritten by a later ucix_commit.
    if (uci_save(ctx, p) != UCI_OK)
        return 2;
    return 0;
}

void chek_debug(uci_context* ctx)
{
    std::string value;
    uci_ptr ptr;
    std::optional<std::string> found;
    if (lookup_complete(ctx, ptr, kDebugOption, true))
        found = resolved_text(ptr, false);
    if (!found) {
        ULOG_ERR("Failed to get uci value . chek_debug()");
    } else if (found->size() > static_cast<size_t>(kDebugValueMax)) {
        ULOG_ERR("uci result unexpectedly too big. chek_debug()");  // value stays off
    } else {
        value = *found;
    }
    const bool on = value == "1" || value == "on" || value == "true" || value == "enabled";
    set_configured_verbosity(on ? kDebugThreshold + 1 : kDebugThreshold);
}

}  // namespace pw
