// Our stand-in for libuci: the UCI configuration store over the files of a config
// directory ("/etc/config" on the router). Shaped after libuci so that callers read the
// same way: a context holds loaded packages; sections and options keep file order;
// changes are staged in the context until a commit rewrites the package file atomically.
//
// Names: a package is [A-Za-z0-9_-]+, a section or option [A-Za-z0-9_]+, a section type
// any printable ASCII without blanks. Values are any text without NUL bytes.
// Addresses of sections and options stay valid while others are added (std::deque);
// a delete, a commit and an unload invalidate the addresses into that package.
#pragma once

#include <cstdio>
#include <deque>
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
    std::string value;                // UCI_TYPE_STRING
    std::vector<std::string> values;  // UCI_TYPE_LIST, in file order
};

struct uci_section {
    std::string name;  // given name, or the generated "cfgXXXXXX" of an anonymous section
    std::string type;
    bool anonymous = false;
    std::deque<uci_option> options;  // file order
};

// One staged change. A commit re-reads the file and replays these onto it, so that what
// another process committed meanwhile is kept (libuci's delta).
enum uci_change_kind {
    UCI_CHANGE_SET_SECTION,  // create section `section` of type `value`, or retype it
    UCI_CHANGE_ADD_SECTION,  // append anonymous section `section` of type `value`
    UCI_CHANGE_SET_OPTION,   // plain option = value (replacing a list)
    UCI_CHANGE_SET_LIST,     // list option = values (replacing what was there)
    UCI_CHANGE_ADD_LIST,     // append value to a list option
    UCI_CHANGE_DELETE,       // delete the option, or the section when option is empty
};

struct uci_change {
    uci_change_kind kind = UCI_CHANGE_SET_OPTION;
    std::string section;
    std::string option;
    std::string value;
    std::vector<std::string> values;
};

struct uci_package {
    std::string name;
    std::string path;                  // file the package was loaded from (or will be committed to)
    std::deque<uci_section> sections;  // file order
    bool changed = false;              // staged changes not yet committed
    std::vector<uci_change> changes;   // the staged changes, in the order made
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
    int err = UCI_OK;        // result of the last call
    std::string error_text;  // clear message of the last failure (file, line, reason)
};

uci_context* uci_alloc_context();
void uci_free_context(uci_context* ctx);
int uci_set_confdir(uci_context* ctx, const char* dir);

// Loads package `name` from confdir. A missing file fails with UCI_ERR_NOTFOUND; a
// malformed file fails with UCI_ERR_PARSE ("<file>:<line>: <reason>" in error_text)
// and leaves the context as it was. Loading a package already loaded fails with
// UCI_ERR_DUPLICATE (unload it first).
int uci_load(uci_context* ctx, const char* name, uci_package** package);
int uci_unload(uci_context* ctx, uci_package* package);

uci_package* uci_lookup_package(uci_context* ctx, const char* name);
uci_section* uci_lookup_section(uci_context* ctx, uci_package* p, const char* name);
uci_option* uci_lookup_option(uci_context* ctx, uci_section* s, const char* name);

// Parses "package[.section[.option]][=value]" into ptr and looks it up, loading the
// package when needed. With `extended`, a section may be "@type[index]" (negative
// index counts from the end; "@type" is "@type[0]"); when found, ptr.section becomes its
// real name. With `str` null, the names already in ptr are looked up (a part counts as
// given when its has_ flag is set or its text is not empty). Returns UCI_OK when parsed;
// ptr.flags tells how far the lookup got. UCI_ERR_INVAL for a malformed reference; the
// load's error (UCI_ERR_NOTFOUND for no such file) when the package cannot be loaded.
int uci_lookup_ptr(uci_context* ctx, uci_ptr* ptr, const char* str, bool extended);

// Sets what ptr names: with no option, creates the section (or changes its type) to
// ptr.value; with an option, sets a plain option to ptr.value (replacing a list in its
// place, or adding it at the end). As in libuci, an empty value deletes what ptr names
// (and is a no-op when it does not exist). UCI_ERR_NOTFOUND when the option's section
// does not exist. ptr.s and ptr.o are updated.
int uci_set(uci_context* ctx, uci_ptr* ptr);

// Appends ptr.value to the list option ptr names (a plain option becomes a list holding
// its old value first; a missing option a new list).
int uci_add_list(uci_context* ctx, uci_ptr* ptr);

// Deletes the option, or with no option the section, that ptr names.
// UCI_ERR_NOTFOUND when it does not exist.
int uci_delete(uci_context* ctx, uci_ptr* ptr);

// Stages the package's changes. They are staged in the context as they are made, so this
// only checks that the package is loaded (kept for libuci's call shape).
int uci_save(uci_context* ctx, uci_package* p);

// Writes the package to its file atomically: under an exclusive flock of the file,
// temporary file in the same folder, fsync, rename, fsync of the folder; a crash never
// leaves half a file. Without `overwrite` the file is re-read and the staged changes are
// replayed onto it (nothing to do when none are staged); with `overwrite` the package as
// it stands in the context is written. On success the package holds what was written and
// has no staged changes; on failure (UCI_ERR_IO, or UCI_ERR_PARSE when the file no longer
// parses) file and package are as they were. Comments in the file are not kept.
int uci_commit(uci_context* ctx, uci_package** p, bool overwrite);

// Parses UCI text from `stream`. With `single`, the text belongs to one package
// (`name`, or a "package" line): when *package is loaded, sections of the same name
// are merged into it (each option in the text replaces the one of the same name, other
// options stay; the section type is taken from the text), anonymous and new sections
// are appended, and all this is staged as changes; otherwise a new package is created in
// the context (UCI_ERR_DUPLICATE when one of that name is loaded), its content staged
// as changes so that a commit writes it. Malformed text fails with UCI_ERR_PARSE and
// changes nothing. *package is set to the (last) package imported into.
int uci_import(uci_context* ctx, FILE* stream, const char* name, uci_package** package,
               bool single);

// Writes the package in UCI syntax (used by commit; also handy in tests). Values are
// single-quoted so that any text (quotes, blanks, newlines, '#') reads back the same.
std::string uci_export_text(const uci_package* p);
