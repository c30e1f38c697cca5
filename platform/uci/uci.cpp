// The UCI store in memory: contexts, package load, lookups, references and staged changes.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "platform/uci/uci_internal.h"

namespace {

// Holds parsed packages in a context and turns textual references into pointers to their sections
// and options. uci_lookup_ptr splits and checks a reference, loads the package if needed and fills
// a uci_ptr, which uci_set, uci_add_list and uci_delete then take as their target. Those calls
// build a uci_change and hand it to stage, which applies it to the tree and records it in the
// package's list of changes; an import sends its sections and options down the same path. The
// context owns the packages, so a pointer into one is valid at most until that package is unloaded
// or the context is freed.
bool gives_section(const uci_ptr& ptr)
{
    return ptr.has_section || !ptr.section.empty();
}

// A part counts as given when its flag is set or its text is not empty. Callers who fill in the
// names by hand need not set the flags, while the flag keeps an empty part, as in "pkg.sec.",
// apart from an absent one.
bool gives_option(const uci_ptr& ptr)
{
    return ptr.has_option || !ptr.option.empty();
}

// The flag matters most here: "tag_id=" carries an empty value, which uci_set treats as a
// deletion, while "tag_id" carries none and is refused there.
bool gives_value(const uci_ptr& ptr)
{
    return ptr.has_value || !ptr.value.empty();
}

// Splits "package[.section[.option]][=value]"; false when there are too many parts.
bool split_reference(const std::string& ref, uci_ptr& ptr)
{
    // The value is cut off at the first equals sign before the dots are looked at, so
    // "a.b.c=d=e.f" keeps "d=e.f" whole. Without an equals sign, npos makes the path the entire
    // text.
    size_t eq = ref.find('=');
    std::string path = ref.substr(0, eq);
    if (eq != std::string::npos) {
        ptr.value = ref.substr(eq + 1);
        ptr.has_value = true;
    }
    std::vector<std::string> parts;
    // Empty parts are kept: "pkg..opt" gives "pkg", "" and "opt". They are not refused here but by
    // the name checks in uci_lookup_ptr.
    for (size_t start = 0;;) {
        size_t dot = path.find('.', start);
        parts.push_back(path.substr(start, dot == std::string::npos ? dot : dot - start));
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (parts.size() > 3)
        return false;
    ptr.package = parts[0];
    if (parts.size() > 1) {
        ptr.section = parts[1];
        ptr.has_section = true;
    }
    if (parts.size() > 2) {
        ptr.option = parts[2];
        ptr.has_option = true;
    }
    return true;
}

// "@type[index]" or "@type"; false when malformed.
bool parse_extended_section(const std::string& ref, std::string& type, long& index)
{
    // The caller has made sure that ref starts with '@', which is dropped here. Without brackets
    // the index stays 0, so "@asset" means the first section of that type.
    std::string body = ref.substr(1);
    index = 0;
    size_t bracket = body.find('[');
    if (bracket != std::string::npos) {
        // body has at least the opening bracket here, so back() is valid. Checking the last
        // character also makes the length below non-negative: "asset[0]" has size 8 and the
        // bracket at 5, which leaves 1 character.
        if (body.back() != ']')
            return false;
        std::string number = body.substr(bracket + 1, body.size() - bracket - 2);
        body.resize(bracket);
        // strtol would also accept leading blanks and a plus sign, so the first character is
        // checked by hand; "[+1]" and "[]" fail here.
        bool digits =
            !number.empty() && (number[0] == '-' || (number[0] >= '0' && number[0] <= '9'));
        char* end = nullptr;
        // strtol reports overflow only through errno and does not clear it on success, so it has
        // to be zero before the call.
        errno = 0;
        index = digits ? strtol(number.c_str(), &end, 10) : 0;
        // Anything left after the digits is refused, as in "[1x]". A lone "-" converts nothing, so
        // end stays on the minus sign and it is refused too.
        if (!digits || *end || errno)
            return false;
    }
    type = body;
    return uci_valid_type(type) && type.find_first_of("[]") == std::string::npos;
}

// Counts only sections of the given type, in package order. A negative index counts from the end:
// with three matches, -1 becomes 2 and -3 becomes 0, while -4 becomes -1 and finds nothing.
uci_section* find_extended_section(uci_package& p, const std::string& type, long index)
{
    std::vector<uci_section*> of_type;
    for (uci_section& s : p.sections)
        if (s.type == type)
            of_type.push_back(&s);
    long count = static_cast<long>(of_type.size());
    if (index < 0)
        index += count;
    return index >= 0 && index < count ? of_type[index] : nullptr;
}

// Tells whether the tree already looks as the change would leave it. Adding a section, adding a
// list entry and deleting are not covered and so count as real changes; adding the same list value
// twice gives two entries.
bool change_is_noop(uci_package& p, const uci_change& change)
{
    uci_section* s = uci_find_section(p, change.section);
    if (change.kind == UCI_CHANGE_SET_SECTION)
        return s && s->type == change.value;
    uci_option* o = s ? uci_find_option(*s, change.option) : nullptr;
    // The type is compared too: a list holding just "9" is not the same as the plain option "9",
    // so setting it is still staged.
    if (change.kind == UCI_CHANGE_SET_OPTION)
        return o && o->type == UCI_TYPE_STRING && o->value == change.value;
    if (change.kind == UCI_CHANGE_SET_LIST)
        return o && o->type == UCI_TYPE_LIST && o->values == change.values;
    return false;
}

// Applies the change and stages it; the name it ended up with is in `change`.
void stage(uci_package& p, uci_change& change)
{
    if (change_is_noop(p, change))
        return;
    // Applying comes before recording because an anonymous section may only get its name while
    // being applied, and the recorded change must carry that name. A change that finds no target
    // is neither applied nor recorded.
    if (uci_apply_change(p, change)) {
        p.changes.push_back(change);
        p.changed = true;
    }
}

// The package of a reference being changed, with its names checked.
int resolve_target(uci_context* ctx, uci_ptr* ptr, uci_package*& p)
{
    // The stored pointer is used only if this context still owns such a package, which is checked
    // by comparing addresses without following the pointer. Otherwise the name decides, among
    // loaded packages only; no file is read.
    p = ptr->p && uci_owns(ctx, ptr->p) ? ptr->p : uci_lookup_package(ctx, ptr->package.c_str());
    if (!p)
        return uci_fail(ctx, UCI_ERR_NOTFOUND, "package '" + ptr->package + "' is not loaded");
    if (!gives_section(*ptr))
        return uci_fail(ctx, UCI_ERR_INVAL, "no section given for package '" + p->name + "'");
    // uci_lookup_ptr replaces the "@type[n]" form with the real name when it finds the section, so
    // a leading '@' left over means there was no match. This comes before the name check to report
    // the section as not found and not as an invalid name.
    if (ptr->section[0] == '@')  // an extended reference that found nothing
        return uci_fail(ctx, UCI_ERR_NOTFOUND,
                        "no section " + ptr->section + " in package '" + p->name + "'");
    if (!uci_valid_name(ptr->section) || (gives_option(*ptr) && !uci_valid_name(ptr->option)))
        return uci_fail(ctx, UCI_ERR_INVAL,
                        "invalid section or option name in '" + p->name + "." + ptr->section + "'");
    return UCI_OK;
}

// Refreshes ptr's pointers after a change.
void point_at(uci_ptr* ptr, uci_package* p)
{
    ptr->p = p;
    ptr->s = uci_find_section(*p, ptr->section);
    ptr->o = ptr->s && gives_option(*ptr) ? uci_find_option(*ptr->s, ptr->option) : nullptr;
}

int missing_section(uci_context* ctx, const uci_package* p, const std::string& section)
{
    return uci_fail(ctx, UCI_ERR_NOTFOUND,
                    "no section '" + section + "' in package '" + p->name + "'");
}

// The name an anonymous section of `type` gets when appended to `into`, avoiding the names
// that sections later in the same text give themselves: taking one of those would merge that
// named section into this one.
std::string free_anonymous_name(const uci_package& into, const std::string& type,
                                const uci_package& from)
{
    // A scratch package that holds only names. It combines the sections already in the target with
    // the named ones of the whole text, including those not merged yet.
    uci_package taken;
    for (const uci_section& s : into.sections)
        taken.sections.emplace_back().name = s.name;
    for (const uci_section& s : from.sections)
        if (!s.anonymous)
            taken.sections.emplace_back().name = s.name;
    // Carries only the type, just like the fresh section in uci_apply_change, and the number is
    // the position the section will get. With two sections in the target that number is 3.
    uci_section probe;
    probe.type = type;
    return uci_anonymous_name(taken, probe, into.sections.size() + 1);
}

// Stages the content of `from` into `into`: same-named sections merged option by option,
// anonymous ones appended.
void merge_package(uci_package& into, const uci_package& from)
{
    for (const uci_section& s : from.sections) {
        uci_change section;
        // A named section is set, which reuses an existing one of that name and updates its type.
        // An anonymous one is added, so importing the same text twice appends it twice.
        section.kind = s.anonymous ? UCI_CHANGE_ADD_SECTION : UCI_CHANGE_SET_SECTION;
        section.section = s.anonymous ? free_anonymous_name(into, s.type, from) : s.name;
        section.value = s.type;
        stage(into, section);
        for (const uci_option& o : s.options) {
            uci_change option;
            option.kind = o.type == UCI_TYPE_STRING ? UCI_CHANGE_SET_OPTION : UCI_CHANGE_SET_LIST;
            // Taken from the change and not from s.name, so that the options follow the name the
            // section has in the target. It is read after stage, which may have altered it.
            option.section = section.section;
            option.option = o.name;
            option.value = o.value;
            option.values = o.values;
            stage(into, option);
        }
    }
}

// fread returns 0 both at the end and on an error, so ferror decides which it was. Bytes are
// appended by count, which keeps NUL bytes in the text.
bool read_stream(FILE* stream, std::string& text)
{
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, stream)) > 0)
        text.append(buf, n);
    return !ferror(stream);
}

}  // namespace

// Compares addresses only, so a pointer that is stale or foreign can be asked about without being
// followed. Null is not owned.
bool uci_owns(const uci_context* ctx, const uci_package* p)
{
    for (const auto& own : ctx->packages)
        if (own.get() == p)
            return p != nullptr;
    return false;
}

// Returns the first match. The pointer leads into the package itself, so changes made through it
// bypass stage and are not recorded.
uci_section* uci_find_section(uci_package& p, const std::string& name)
{
    for (uci_section& s : p.sections)
        if (s.name == name)
            return &s;
    return nullptr;
}

uci_option* uci_find_option(uci_section& s, const std::string& name)
{
    for (uci_option& o : s.options)
        if (o.name == name)
            return &o;
    return nullptr;
}

// Works on a section alone, without a package. It handles setting an option, setting a list and,
// in the last branch, adding one list entry; other kinds must be sorted out by the caller.
void uci_apply_option_change(uci_section& s, const uci_change& change)
{
    uci_option* o = uci_find_option(s, change.option);
    // An option that does not exist starts empty with its final type, so the list branch below
    // appends to nothing: adding "a" gives a list of just "a".
    if (!o) {
        o = &s.options.emplace_back();
        o->name = change.option;
        o->type = change.kind == UCI_CHANGE_SET_OPTION ? UCI_TYPE_STRING : UCI_TYPE_LIST;
    }
    if (change.kind == UCI_CHANGE_SET_OPTION) {
        o->type = UCI_TYPE_STRING;
        o->value = change.value;
        // Only one of value and values may hold content, matching the type. Both setters empty the
        // other one, and the conversion below does the same.
        o->values.clear();
    } else if (change.kind == UCI_CHANGE_SET_LIST) {
        o->type = UCI_TYPE_LIST;
        o->value.clear();
        o->values = change.values;
    } else {
        if (o->type == UCI_TYPE_STRING) {  // a plain option becomes a list, old value first
            // The old value is copied to the list before it is cleared. Adding "8" to the plain
            // value "7" gives "7", "8".
            o->values.assign(1, o->value);
            o->value.clear();
            o->type = UCI_TYPE_LIST;
        }
        o->values.push_back(change.value);
    }
}

// Changes the tree without recording anything and returns false when the target is missing. The
// change is not const because a generated section name is written back into it.
bool uci_apply_change(uci_package& p, uci_change& change)
{
    if (change.kind == UCI_CHANGE_SET_SECTION || change.kind == UCI_CHANGE_ADD_SECTION) {
        bool anonymous = change.kind == UCI_CHANGE_ADD_SECTION;
        uci_section* existing =
            change.section.empty() ? nullptr : uci_find_section(p, change.section);
        // Setting a section that exists changes only its type and keeps its options and its place.
        if (existing && !anonymous) {
            existing->type = change.value;
            return true;
        }
        uci_section s;
        s.type = change.value;
        s.anonymous = anonymous;
        // A name proposed for an anonymous section is kept while it is free. When it is empty or
        // taken, a new one is generated, since reusing it would make two sections with one name.
        if (anonymous && (change.section.empty() || existing))
            change.section = uci_anonymous_name(p, s, p.sections.size() + 1);
        s.name = change.section;
        p.sections.push_back(std::move(s));
        return true;
    }
    uci_section* s = uci_find_section(p, change.section);
    if (!s)
        return false;
    if (change.kind != UCI_CHANGE_DELETE) {
        uci_apply_option_change(*s, change);
        return true;
    }
    // An empty option name means that the section itself is deleted, together with its options.
    // The search cannot fail, as the section was just found by the same name.
    if (change.option.empty()) {
        auto at = std::find_if(p.sections.begin(), p.sections.end(),
                               [&](const uci_section& x) { return x.name == change.section; });
        p.sections.erase(at);
        return true;
    }
    auto at = std::find_if(s->options.begin(), s->options.end(),
                           [&](const uci_option& x) { return x.name == change.option; });
    if (at == s->options.end())
        return false;
    s->options.erase(at);
    return true;
}

// Returns null when memory runs out for the context itself, so that callers of this C-style
// interface need not catch an exception.
uci_context* uci_alloc_context()
{
    return new (std::nothrow) uci_context();
}

// Destroys the packages along with the context, including changes that were staged but not
// written. Deleting null does nothing.
void uci_free_context(uci_context* ctx)
{
    delete ctx;
}

int uci_set_confdir(uci_context* ctx, const char* dir)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!dir || !*dir)
        return uci_fail(ctx, UCI_ERR_INVAL, "empty config directory");
    std::string d = dir;
    // Stops at one character so that "/" stays the root and does not become empty.
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    ctx->confdir = d;
    return uci_succeed(ctx);
}

int uci_load(uci_context* ctx, const char* name, uci_package** package)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!name || !uci_valid_package_name(name))
        return uci_fail(ctx, UCI_ERR_INVAL,
                        std::string("invalid package name '") + (name ? name : "") + "'");
    // Loading a name twice is an error, so changes already staged in the loaded package are not
    // replaced by the file's content.
    if (uci_lookup_package(ctx, name))
        return uci_fail(ctx, UCI_ERR_DUPLICATE,
                        std::string("package '") + name + "' is already loaded");
    std::string path = ctx->confdir + "/" + name;
    std::string text, error;
    int rc = uci_read_file(path, text, error);
    if (rc != UCI_OK)
        return uci_fail(ctx, rc, error);
    std::vector<uci_package> parsed;
    // Parsing goes to a local vector, so an error leaves the context as it was. The text is parsed
    // as a single package, which is why only the first entry is taken.
    if (!uci_parse_text(text, path, name, true, parsed, error))
        return uci_fail(ctx, UCI_ERR_PARSE, error);
    auto p = std::make_unique<uci_package>(std::move(parsed[0]));
    p->path = path;
    // Packages are held through unique_ptr, so the pointer handed out stays the same when the
    // vector grows.
    ctx->packages.push_back(std::move(p));
    if (package)
        *package = ctx->packages.back().get();
    return uci_succeed(ctx);
}

int uci_unload(uci_context* ctx, uci_package* package)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    auto at = std::find_if(ctx->packages.begin(), ctx->packages.end(),
                           [&](const auto& own) { return own.get() == package; });
    // On success the package is destroyed, and pointers to its sections and options, including
    // those in a uci_ptr, become invalid. Unsaved changes go with it.
    if (!package || at == ctx->packages.end())
        return uci_fail(ctx, UCI_ERR_INVAL, "unload of a package that is not loaded");
    ctx->packages.erase(at);
    return uci_succeed(ctx);
}

uci_package* uci_lookup_package(uci_context* ctx, const char* name)
{
    if (!ctx || !name)
        return nullptr;
    for (const auto& p : ctx->packages)
        if (p->name == name)
            return p.get();
    return nullptr;
}

uci_section* uci_lookup_section(uci_context*, uci_package* p, const char* name)
{
    return p && name ? uci_find_section(*p, name) : nullptr;
}

uci_option* uci_lookup_option(uci_context*, uci_section* s, const char* name)
{
    return s && name ? uci_find_option(*s, name) : nullptr;
}

// Returns UCI_OK even when the section or option does not exist; then only DONE is set and not
// COMPLETE. That lets uci_set use the result to create something new.
int uci_lookup_ptr(uci_context* ctx, uci_ptr* ptr, const char* str, bool extended)
{
    if (!ctx || !ptr)
        return UCI_ERR_INVAL;
    // The pointer is emptied first so that nothing from an earlier lookup survives. str must
    // therefore not point into the strings of this same ptr.
    if (str) {
        *ptr = uci_ptr{};
        if (!split_reference(str, *ptr))
            return uci_fail(ctx, UCI_ERR_INVAL, std::string("malformed reference '") + str + "'");
    } else {
        ptr->has_section = gives_section(*ptr);
        ptr->has_option = gives_option(*ptr);
        ptr->has_value = gives_value(*ptr);
    }
    ptr->p = nullptr;
    ptr->s = nullptr;
    ptr->o = nullptr;
    ptr->flags = 0;
    // The value is left out of the text shown in errors.
    const std::string shown = ptr->package + (ptr->has_section ? "." + ptr->section : "") +
                              (ptr->has_option ? "." + ptr->option : "");
    bool ext = ptr->has_section && !ptr->section.empty() && ptr->section[0] == '@';
    std::string type;
    long index = 0;
    // All parts are checked before a package is looked up or loaded, so a bad name never becomes
    // part of a file path. The '@' form is parsed only if the caller allowed it, and that parse
    // also fills type and index for the search further down.
    if (!uci_valid_package_name(ptr->package) || (ptr->has_option && !ptr->has_section) ||
        (ptr->has_section && !(ext ? extended && parse_extended_section(ptr->section, type, index)
                                   : uci_valid_name(ptr->section))) ||
        (ptr->has_option && !uci_valid_name(ptr->option)))
        return uci_fail(ctx, UCI_ERR_INVAL, "malformed reference '" + shown + "'");

    uci_package* p = uci_lookup_package(ctx, ptr->package.c_str());
    if (!p) {
        // The error text was already set by uci_load, so only the code is passed on.
        int rc = uci_load(ctx, ptr->package.c_str(), &p);
        if (rc != UCI_OK)
            return rc;
    }
    ptr->p = p;
    ptr->flags = UCI_LOOKUP_DONE | (ext ? UCI_LOOKUP_EXTENDED : 0);
    if (ptr->has_section) {
        ptr->s = ext ? find_extended_section(*p, type, index) : uci_find_section(*p, ptr->section);
        // The section text is left as given, "@asset[3]" for example, and resolve_target later
        // recognises it by the '@'. Stopping here also keeps the option search below from using a
        // null section.
        if (!ptr->s)
            return uci_succeed(ctx);
        // For an extended reference this swaps the index form for the section's real name, which
        // later changes use; for a plain one it changes nothing.
        ptr->section = ptr->s->name;
    }
    if (ptr->has_option) {
        ptr->o = uci_find_option(*ptr->s, ptr->option);
        if (!ptr->o)
            return uci_succeed(ctx);
    }
    ptr->flags |= UCI_LOOKUP_COMPLETE;
    return uci_succeed(ctx);
}

// Names a section type when no option is given, otherwise an option's value. On success ptr points
// at the result, or at nothing if an empty value deleted it.
int uci_set(uci_context* ctx, uci_ptr* ptr)
{
    if (!ctx || !ptr)
        return UCI_ERR_INVAL;
    if (!gives_value(*ptr))
        return uci_fail(ctx, UCI_ERR_INVAL, "set without a value");
    uci_package* p = nullptr;
    int rc = resolve_target(ctx, ptr, p);
    if (rc != UCI_OK)
        return rc;
    // An empty value means deletion. Existence is checked first because uci_delete reports a
    // missing target as an error, while here it counts as done.
    if (ptr->value.empty()) {
        point_at(ptr, p);
        bool exists = gives_option(*ptr) ? ptr->o != nullptr : ptr->s != nullptr;
        return exists ? uci_delete(ctx, ptr) : uci_succeed(ctx);
    }
    if (ptr->value.find('\0') != std::string::npos)
        return uci_fail(ctx, UCI_ERR_INVAL, "value with a NUL byte");
    uci_change change;
    change.section = ptr->section;
    change.value = ptr->value;
    if (!gives_option(*ptr)) {
        // The value becomes the section's type, which has stricter rules than an option's value:
        // "two words" is fine for an option but not here.
        if (!uci_valid_type(ptr->value))
            return uci_fail(ctx, UCI_ERR_INVAL, "invalid section type '" + ptr->value + "'");
        change.kind = UCI_CHANGE_SET_SECTION;
    } else {
        // Checked before staging, because stage ignores a change whose section is missing and the
        // caller would be told it succeeded.
        if (!uci_find_section(*p, ptr->section))
            return missing_section(ctx, p, ptr->section);
        change.kind = UCI_CHANGE_SET_OPTION;
        change.option = ptr->option;
    }
    stage(*p, change);
    point_at(ptr, p);
    return uci_succeed(ctx);
}

// Appends one value, turning a plain option into a list if needed. Unlike uci_set it accepts an
// empty value, which becomes an empty entry, and it does not skip a value already present.
int uci_add_list(uci_context* ctx, uci_ptr* ptr)
{
    if (!ctx || !ptr)
        return UCI_ERR_INVAL;
    uci_package* p = nullptr;
    int rc = resolve_target(ctx, ptr, p);
    if (rc != UCI_OK)
        return rc;
    if (!gives_option(*ptr))
        return uci_fail(ctx, UCI_ERR_INVAL, "list add without an option name");
    if (ptr->value.find('\0') != std::string::npos)
        return uci_fail(ctx, UCI_ERR_INVAL, "value with a NUL byte");
    if (!uci_find_section(*p, ptr->section))
        return missing_section(ctx, p, ptr->section);
    uci_change change;
    change.kind = UCI_CHANGE_ADD_LIST;
    change.section = ptr->section;
    change.option = ptr->option;
    change.value = ptr->value;
    stage(*p, change);
    point_at(ptr, p);
    return uci_succeed(ctx);
}

int uci_delete(uci_context* ctx, uci_ptr* ptr)
{
    if (!ctx || !ptr)
        return UCI_ERR_INVAL;
    uci_package* p = nullptr;
    int rc = resolve_target(ctx, ptr, p);
    if (rc != UCI_OK)
        return rc;
    // The pointers in ptr may be out of date, so they are looked up again before deciding whether
    // the target exists.
    point_at(ptr, p);
    if (!ptr->s)
        return missing_section(ctx, p, ptr->section);
    if (gives_option(*ptr) && !ptr->o)
        return uci_fail(
            ctx, UCI_ERR_NOTFOUND,
            "no option '" + ptr->option + "' in '" + p->name + "." + ptr->section + "'");
    uci_change change;
    change.kind = UCI_CHANGE_DELETE;
    change.section = ptr->section;
    // Left empty for a whole section, which is how uci_apply_change tells the two deletions apart.
    change.option = gives_option(*ptr) ? ptr->option : std::string();
    stage(*p, change);
    point_at(ptr, p);
    return uci_succeed(ctx);
}

int uci_save(uci_context* ctx, uci_package* p)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    // Compares addresses only, so null and unloaded packages are refused. Nothing is written here;
    // the staged changes remain in the package.
    if (!uci_owns(ctx, p))
        return uci_fail(ctx, UCI_ERR_INVAL, "save of a package that is not loaded");
    return uci_succeed(ctx);
}

int uci_import(uci_context* ctx, FILE* stream, const char* name, uci_package** package, bool single)
{
    if (!ctx)
        return UCI_ERR_INVAL;
    if (!stream)
        return uci_fail(ctx, UCI_ERR_INVAL, "import without a stream");
    if (name && !uci_valid_package_name(name))
        return uci_fail(ctx, UCI_ERR_INVAL, std::string("invalid package name '") + name + "'");
    // Merging needs a single import and a package to merge into. Otherwise new packages are made,
    // and *package serves only as output.
    bool merge = single && package && *package;
    if (merge && !uci_owns(ctx, *package))
        return uci_fail(ctx, UCI_ERR_INVAL, "import into a package that is not loaded");
    std::string text, error;
    if (!read_stream(stream, text))
        return uci_fail(ctx, UCI_ERR_IO, "cannot read the text to import");
    std::vector<uci_package> parsed;
    std::string label = name ? std::string("import of ") + name : std::string("import");
    // The full text is parsed before the context or a package is touched, so a mistake on the last
    // line leaves everything as it was.
    if (!uci_parse_text(text, label, name, single, parsed, error))
        return uci_fail(ctx, UCI_ERR_PARSE, error);
    if (merge) {
        merge_package(**package, parsed[0]);
        return uci_succeed(ctx);
    }
    // All names are compared before the first package is added; if the second of two is taken, the
    // first is not added either.
    for (const uci_package& p : parsed)
        if (uci_lookup_package(ctx, p.name.c_str()))
            return uci_fail(ctx, UCI_ERR_DUPLICATE, "package '" + p.name + "' is already loaded");
    uci_package* last = nullptr;
    for (const uci_package& from : parsed) {
        auto p = std::make_unique<uci_package>();
        p->name = from.name;
        p->path = ctx->confdir + "/" + from.name;
        // Filling an empty package through the merge, instead of moving the parsed one in, records
        // its sections and options as changes.
        merge_package(*p, from);
        last = p.get();
        ctx->packages.push_back(std::move(p));
    }
    if (package)
        *package = last;
    return uci_succeed(ctx);
}
