// Our stand-in for the router maker's UCI access library (libvlm_uci).
#pragma once

#include "platform/uci/uci.h"

// A newly allocated copy of the plain option's text (caller frees with free()), or
// NULL when the package is not loaded in ctx (it is not loaded here), the section or
// option does not exist, the option is a list, or memory is short.
char* ucix_get_option_cfg(uci_context* ctx, const char* package, const char* section,
                          const char* option);
