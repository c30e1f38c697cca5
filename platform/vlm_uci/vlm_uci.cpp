/*
 * Looks up one plain option in an already loaded package and returns its text as a strdup copy,
 * which outlives later changes to the context.
 */
#include "platform/vlm_uci/vlm_uci.h"

#include <cstdlib>
#include <cstring>

char* ucix_get_option_cfg(uci_context* ctx, const char* package, const char* section,
                          const char* option)
{
    if (!ctx || !package || !section || !option)
        return nullptr;
    uci_section* s = uci_lookup_section(ctx, uci_lookup_package(ctx, package), section);
    uci_option* o = uci_lookup_option(ctx, s, option);
    if (!o || o->type != UCI_TYPE_STRING)
        return nullptr;
    return strdup(o->value.c_str());
}
