// Our stand-in for libuci: the UCI configuration store over the files of a config
// directory ("/etc/config" on the router). Shaped after libuci so that callers read the
// same way: a context holds loaded packages; sections and options keep file order;
// changes are staged in the context until a commit rewrites the package file atomically.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

enum uci_result {
    UCI_OK = 0,
    UCI_ERR_MEM,
    UCI_ERR_INVAL,
    UCI_ERR_NOTFOUND,
    UCI_ERR_IO,
    UCI_ERR_PARSE,
    UCI_ERR_DUPLICATE,
    UCI_ERR_UNKNOWN,
};

enum uci_option_type { UCI_TYPE_STRING = 0, UCI_TYPE_LIST = 1 };

struct uci_option {
    std::string name;
    uci_option_type type = UCI_TYPE_STRING;
    std::string value;               // UCI_TYPE_STRING
    std::vector<std::string> values; // UCI_TYPE_LIST, in file order
};

struct uci_section {
    std::string name;    // given name, or the generated "cfgXXXXXX" of an anonymous section
    std::string type;
    bool anonymous = false;
    std::vector<uci_option> options;  // file order
};

struct uci_package {
    std::string name;
    std::string path;  // file the package was loaded from (or will be committed to)
    std::vector<uci_section> sections;  // file order
    bool changed = false;               // staged changes not yet committed
};

enum uci_ptr_flags { UCI_LOOKUP_DONE = 1, UCI_LOOKUP_COMPLETE = 2, UCI_LOOKUP_EXTENDED = 4 };

// A parsed "package.section.option[=value]" reference and what it resolved to.
struct uci_ptr {
    std::string package;
    std::string section;
    std::string option;
    std::string value;
    bool has_section = false;
    bool has_option = false;
    bool has_value = false;
    uci_package* p = nullptr;
    uci_section* s = nullptr;
    uci_option* o = nullptr;
    int flags = 0;  // UCI_LOOKUP_COMPLETE: every named part was found
};

struct uci_context {
    std::string confdir = "/etc/config";
    std::vector<std::unique_ptr<uci_package>> packages;
    int err = UCI_OK;
    std::string error_text;  // clear message of the last failure (file, line, reason)
};

uci_context* uci_alloc_context();
void uci_free_context(uci_context* ctx);
int uci_set_confdir(uci_context* ctx, const char* dir);

// Loads package `name` from confdir. A malformed file fails with UCI_ERR_PARSE, sets
// error_text and leaves the context as it was. Loading a package already loaded fails
// with UCI_ERR_DUPLICATE (unload it first).
int uci_load(uci_context* ctx, const char* name, uci_package** package);
int uci_unload(uci_context* ctx, uci_package* package);

uci_package* uci_lookup_package(uci_context* ctx, const char* name);
uci_section* uci_lookup_section(uci_context* ctx, uci_package* p, const char* name);
uci_option* uci_lookup_option(uci_context* ctx, uci_section* s, const char* name);

// Parses "package[.section[.option]][=value]" into ptr and looks it up, loading the
// package when needed. With `extended`, a section may be "@type[index]" (negative
// index counts from the end). Returns UCI_OK when parsed; ptr.flags tells how far the
// lookup got. UCI_ERR_NOTFOUND when the package cannot be loaded.
int uci_lookup_ptr(uci_context* ctx, uci_ptr* ptr, const char* str, bool extended);

// Sets what ptr names: with no option, creates the section (or changes its type) to
// ptr.value; with an option, sets a plain option to ptr.value (adding it at the end).
int uci_set(uci_context* ctx, uci_ptr* ptr);

// Stages the package's changes (they stay in the context until committed).
int uci_save(uci_context* ctx, uci_package* p);

// Writes the package to its file atomically: temporary file in the same folder, fsync,
// rename. A crash never leaves half a file.
int uci_commit(uci_context* ctx, uci_package** p, bool overwrite);

// Parses UCI text from `stream`. With `single`, the text belongs to one package
// (`name`, or a "package" line): when *package is loaded, sections of the same name
// are merged into it (options added or replaced), new sections appended; otherwise a
// new package is created in the context.
int uci_import(uci_context* ctx, FILE* stream, const char* name, uci_package** package, bool single);

// Writes the package in UCI syntax (used by commit; also handy in tests).
std::string uci_export_text(const uci_package* p);
