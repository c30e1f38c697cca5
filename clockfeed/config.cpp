/*
 * Turns the UCI settings into one sync interval in milliseconds. read_config makes a fresh
 * context, loads the package and hands each matching section to read_section, giving up at the
 * first one that fails. Option lookups go through the shared ctx, so it must be set before them.
 */
#include "clockfeed/config.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "clockfeed/defaults.h"
#include "platform/log/log.h"
#include "platform/uci/uci.h"

namespace {

namespace d = clockfeed_defaults;

uci_context* ctx = nullptr;  // open for the life of the process

// The text of a plain option; a list option counts as missing.
const char* plain_option(uci_section* s, const char* name)
{
    uci_option* o = uci_lookup_option(ctx, s, name);
    if (!o || o->type != UCI_TYPE_STRING)
        return nullptr;
    return o->value.c_str();
}

// Only the exact texts "1" and "true" count; a missing option (null), "yes" or "TRUE" means
// disabled.
bool is_enabled(const char* value)
{
    return value && (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0);
}

bool read_section(clockfeed_config& cfg, uci_section* s)
{
    if (!is_enabled(plain_option(s, "enabled"))) {
        LOG_AT_SOURCE(LOG_INFO, 0, "Time sync is disabled\n");
        return false;
    }
    const char* interval = plain_option(s, "interval");
    if (!interval) {
        LOG_AT_SOURCE(LOG_INFO, 0, "Failed to find %s option\n", "interval");
        return false;
    }
    cfg.interval_ms = interval_ms_from_text(interval);
    return true;
}

}  // namespace

long long interval_ms_from_text(const char* text)
{
    long long seconds = std::strtoll(text, nullptr, 10);
    // Checked before multiplying, as signed overflow is undefined: 9223372036854776 s would exceed
    // 9223372036854775807 ms, so it is capped.
    if (seconds > LLONG_MAX / 1000)
        return LLONG_MAX;
    if (seconds < LLONG_MIN / 1000)
        return LLONG_MIN;
    return seconds * 1000;
}

bool read_config(clockfeed_config& cfg, const char* confdir)
{
    if (ctx)
        uci_free_context(ctx);  // read again (tests): the old context goes
    ctx = uci_alloc_context();
    if (!ctx) {
        LOG_AT_SOURCE(LOG_INFO, 0, "Failed to initialize the uci context\n");
        return false;
    }
    if (confdir)
        uci_set_confdir(ctx, confdir);
    uci_package* loaded = nullptr;
    if (uci_load(ctx, d::package, &loaded) != UCI_OK) {
        LOG_AT_SOURCE(LOG_INFO, 0, "Failed to lookup \"%s\" uci package\n", d::package);
        return false;
    }
    uci_package* pkg = uci_lookup_package(ctx, d::package);
    if (!pkg) {
        LOG_AT_SOURCE(LOG_INFO, 0, "Failed to lookup uci pointer\n");
        return false;
    }
    for (uci_section& s : pkg->sections) {
        if (s.type != d::section_type)
            continue;
        // cfg may already hold an earlier section's interval here, so go by the return value, not
        // by cfg.
        if (!read_section(cfg, &s)) {
            LOG_AT_SOURCE(LOG_INFO, 0, "Failed to handle section reading\n");
            return false;
        }
    }
    // Also reached when no section matches: the interval is then left as passed in, and at 0
    // start_sync syncs just once.
    return true;
}
