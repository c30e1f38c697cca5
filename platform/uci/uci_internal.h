// What the parts of the UCI store share: name checks, the parser, change application
// and the file operations. Not for callers of the store.
#pragma once

#include <string>
#include <vector>

#include "platform/uci/uci.h"

bool uci_valid_package_name(const std::string& name);  // [A-Za-z0-9_-]+
bool uci_valid_name(const std::string& name);          // [A-Za-z0-9_]+
bool uci_valid_type(const std::string& type);          // printable ASCII, no blanks

// Parses `text` into packages. With `single` every section goes to one package, named
// `name` or by the first "package" line; otherwise each "package" line starts (or
// returns to) a package, sections before the first one going to `name`. On a syntax
// error returns false with "<label>:<line>: <reason>" in `error` and `out` untouched.
bool uci_parse_text(const std::string& text, const std::string& label, const char* name,
                    bool single, std::vector<uci_package>& out, std::string& error);

// A free "cfgNNHHHH" name for an anonymous section: NN the section's ordinal in the
// package, HHHH a hash of its type and plain options (libuci's scheme, so names are
// stable across reloads of the same file).
std::string uci_anonymous_name(const uci_package& p, const uci_section& s, size_t ordinal);

uci_section* uci_find_section(uci_package& p, const std::string& name);
uci_option* uci_find_option(uci_section& s, const std::string& name);

// Applies an option change (set, set list, add to list) to a section.
void uci_apply_option_change(uci_section& s, const uci_change& change);

// Applies one change to p. False when its section (or, for a delete, its target) is not
// there. An anonymous section whose recorded name is taken gets a fresh one; `change`
// then carries the name used.
bool uci_apply_change(uci_package& p, uci_change& change);

// Reads the whole file. UCI_OK, UCI_ERR_NOTFOUND (no such file) or UCI_ERR_IO, with
// "<path>: <reason>" in `error`.
int uci_read_file(const std::string& path, std::string& text, std::string& error);

inline int uci_fail(uci_context* ctx, int code, std::string text)
{
    ctx->err = code;
    ctx->error_text = std::move(text);
    return code;
}

inline int uci_succeed(uci_context* ctx)
{
    ctx->err = UCI_OK;
    return UCI_OK;
}

bool uci_owns(const uci_context* ctx, const uci_package* p);
