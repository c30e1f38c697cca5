// Small operations on the UCI store, each group of them in a short-lived context.
#pragma once

#include <optional>
#include <string>

#include "platform/uci/uci.h"

namespace pw {

// A new context; logs and exits with status 1 when none can be had.
uci_context* uci_init();
void uci_cleanup(uci_context* ctx);

// The option's text, or with no option the section's type; absent when not found or a list.
std::optional<std::string> ucix_get_option(uci_context* ctx, const char* package,
                                           const char* section, const char* option);
// The option converted as a decimal integer (atoi rules); `def` when not found or a list.
int ucix_get_int(uci_context* ctx, const char* package, const char* section, const char* option,
                 int def);
// Sets an option, or with no option creates the section (or gives it) the type `value`.
int ucix_add_option(uci_context* ctx, const char* package, const char* section, const char* option,
                    const char* value);
// 1 when the package is not loaded in the context, else the store's commit result.
int ucix_commit(uci_context* ctx, const char* package);
// Merges the UCI text of `path` into `package` and stages it: 0 done, 1 file cannot be
// opened, 2 import or save failed. The caller commits.
int ucix_import_file(uci_context* ctx, const char* package, const char* path);

// Reads the debug switch: with it on, the log's verbosity passes kDebugThreshold.
void chek_debug(uci_context* ctx);

}  // namespace pw
