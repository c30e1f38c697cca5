// The UCI store in memory: section walk, lookups, references, set, list add, delete, import.
#include <gtest/gtest.h>

#include "tests/support/uci_confdir.h"

namespace {

// Exercises the in-memory side of the UCI store: walking sections, resolving references, staging
// sets, list additions and deletions, and merging imported text. Many tests start from a `loaded`,
// which writes this text as package orb_assets and loads it; the import tests make their own
// folder and context. Changes go through a `uci_ptr`: uci_lookup_ptr fills it from a reference,
// then uci_set, uci_add_list or uci_delete acts on it. Tests rely on the order of the sections
// here: sections[1] is the first anonymous asset, and the named asset stands between two anonymous
// ones.
const char* const assets =
    "config general_settings 'general_settings'\n"
    "\toption mqtt_host 'broker.example'\n"
    "config asset\n"
    "\toption plc_name 'first'\n"
    "\tlist ports '1'\n"
    "\tlist ports '2'\n"
    "config asset 'named_asset'\n"
    "\toption plc_name 'second'\n"
    "config tag_a 'tag1'\n"
    "\toption tag_id '7'\n"
    "config asset\n"
    "\toption plc_name 'third'\n";

// A context with the assets text already loaded. Members are built in declaration order and
// destroyed in reverse, so the folder exists before the context made from it and outlives it.
struct loaded {
    temp_confdir dir;
    test_context t{dir};
    uci_package* p = nullptr;
    loaded()
    {
        dir.write("orb_assets", assets);
        // EXPECT, because GoogleTest's ASSERT macros return from the function and cannot be used
        // in a constructor. A failed load is therefore reported, but the test body still runs.
        EXPECT_EQ(uci_load(t.ctx, "orb_assets", &p), UCI_OK) << t.ctx->error_text;
    }
};

TEST(UciStore, SectionWalkGivesNamesAndTypesInFileOrder)
{
    loaded l;
    std::vector<std::string> types;
    for (const uci_section& s : l.p->sections)
        types.push_back(s.type);
    EXPECT_EQ(types,
              (std::vector<std::string>{"general_settings", "asset", "asset", "tag_a", "asset"}));
    EXPECT_EQ(uci_lookup_package(l.t.ctx, "orb_assets"), l.p);
    EXPECT_EQ(uci_lookup_package(l.t.ctx, "other"), nullptr);
    EXPECT_EQ(uci_lookup_section(l.t.ctx, l.p, "tag1")->type, "tag_a");
    EXPECT_EQ(uci_lookup_section(l.t.ctx, l.p, "nothing"), nullptr);
    // A null parent gives null, so a lookup can be chained on the result of one that found
    // nothing.
    EXPECT_EQ(uci_lookup_section(l.t.ctx, nullptr, "tag1"), nullptr);
    EXPECT_EQ(uci_lookup_option(l.t.ctx, nullptr, "x"), nullptr);
}

TEST(UciStore, OptionLookupTellsPlainFromList)
{
    loaded l;
    // Reached by its place in the file, since this asset has no name of its own to look up.
    uci_section& anon = l.p->sections[1];
    const uci_option* name = uci_lookup_option(l.t.ctx, &anon, "plc_name");
    const uci_option* ports = uci_lookup_option(l.t.ctx, &anon, "ports");
    ASSERT_NE(name, nullptr);
    ASSERT_NE(ports, nullptr);
    EXPECT_EQ(name->type, UCI_TYPE_STRING);
    EXPECT_EQ(name->value, "first");
    // The type says which field to read: a plain option keeps its text in `value`, a list its
    // items in `values`, in file order.
    EXPECT_EQ(ports->type, UCI_TYPE_LIST);
    EXPECT_EQ(ports->values, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(uci_lookup_option(l.t.ctx, &anon, "absent"), nullptr);
}

// One reference and what looking it up must give. Rows that expect an error fill the last three
// fields with placeholders, since the test stops after comparing the result code.
struct lookup_case {
    const char* ref;
    bool extended;
    int result;
    int flags;            // expected ptr.flags when result is UCI_OK
    const char* section;  // resolved section name; "cfg*" any generated one
    const char* value;    // plain option text, or "" when none is found
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it a
// failing row would be shown as the raw bytes of the struct.
void PrintTo(const lookup_case& c, std::ostream* os)
{
    *os << '"' << c.ref << '"' << (c.extended ? " extended" : "");
}

class UciLookupPtr : public testing::TestWithParam<lookup_case> {};

TEST_P(UciLookupPtr, ResolvesReference)
{
    loaded l;
    const lookup_case& c = GetParam();
    uci_ptr ptr;
    EXPECT_EQ(uci_lookup_ptr(l.t.ctx, &ptr, c.ref, c.extended), c.result) << l.t.ctx->error_text;
    if (c.result != UCI_OK)
        return;
    EXPECT_EQ(ptr.flags, c.flags);
    EXPECT_EQ(ptr.p, l.p);
    // A row for an anonymous section pins only the prefix of the generated name, so it does not
    // depend on how the rest is made.
    if (std::string(c.section) == "cfg*")
        EXPECT_EQ(ptr.section.substr(0, 3), "cfg");
    else
        EXPECT_EQ(ptr.section, c.section);
    // The option is null both for a reference that stops at a section and for an option that does
    // not exist. The flags tell them apart: orb_assets.named_asset is complete,
    // orb_assets.named_asset.nothing is only done.
    EXPECT_EQ(ptr.o ? ptr.o->value : std::string(), c.value);
}

// Done without complete means the reference was well formed and its package found, but the section
// or option it names does not exist. That is still UCI_OK, which lets uci_set create what is
// missing.
const int done = UCI_LOOKUP_DONE;
const int complete = UCI_LOOKUP_DONE | UCI_LOOKUP_COMPLETE;
const int ext = UCI_LOOKUP_EXTENDED;

// An index counts the sections of one type in file order, named and anonymous together: asset 0 is
// 'first', 1 is named_asset, 2 is 'third'. A negative index counts from the end, so -1 is 2 and -3
// is 0, while 3 and -4 fall outside and leave the section text as written. Without brackets the
// first one is taken. A bad index, an empty or surplus part, or an @ where extended is false is
// UCI_ERR_INVAL; only a package that cannot be found is UCI_ERR_NOTFOUND.
INSTANTIATE_TEST_SUITE_P(
    Table, UciLookupPtr,
    testing::Values(
        lookup_case{"orb_assets", false, UCI_OK, complete, "", ""},
        lookup_case{"orb_assets.general_settings.mqtt_host", false, UCI_OK, complete,
                    "general_settings", "broker.example"},
        lookup_case{"orb_assets.named_asset", false, UCI_OK, complete, "named_asset", ""},
        lookup_case{"orb_assets.named_asset.nothing", false, UCI_OK, done, "named_asset", ""},
        lookup_case{"orb_assets.nothing.plc_name", false, UCI_OK, done, "nothing", ""},
        lookup_case{"orb_assets.@asset[0].plc_name", true, UCI_OK, complete | ext, "cfg*", "first"},
        lookup_case{"orb_assets.@asset[1].plc_name", true, UCI_OK, complete | ext, "named_asset",
                    "second"},
        lookup_case{"orb_assets.@asset[2].plc_name", true, UCI_OK, complete | ext, "cfg*", "third"},
        lookup_case{"orb_assets.@asset[-1].plc_name", true, UCI_OK, complete | ext, "cfg*",
                    "third"},
        lookup_case{"orb_assets.@asset[-3].plc_name", true, UCI_OK, complete | ext, "cfg*",
                    "first"},
        lookup_case{"orb_assets.@asset.plc_name", true, UCI_OK, complete | ext, "cfg*", "first"},
        lookup_case{"orb_assets.@tag_a[0]", true, UCI_OK, complete | ext, "tag1", ""},
        lookup_case{"orb_assets.@asset[3].plc_name", true, UCI_OK, done | ext, "@asset[3]", ""},
        lookup_case{"orb_assets.@asset[-4]", true, UCI_OK, done | ext, "@asset[-4]", ""},
        lookup_case{"orb_assets.@nothing[0]", true, UCI_OK, done | ext, "@nothing[0]", ""},
        lookup_case{"orb_assets.@asset[0].plc_name", false, UCI_ERR_INVAL, 0, "", ""},
        lookup_case{"orb_assets.@asset[x]", true, UCI_ERR_INVAL, 0, "", ""},
        lookup_case{"orb_assets.@asset[0", true, UCI_ERR_INVAL, 0, "", ""},
        lookup_case{"orb_assets.@asset[]", true, UCI_ERR_INVAL, 0, "", ""},
        lookup_case{"orb_assets.@asset[+1]", true, UCI_ERR_INVAL, 0, "", ""},
        lookup_case{"orb_assets.@[0]", true, UCI_ERR_INVAL, 0, "", ""},
        lookup_case{"orb_assets.a.b.c", false, UCI_ERR_INVAL, 0, "", ""},
        lookup_case{"orb_assets..mqtt_host", false, UCI_ERR_INVAL, 0, "", ""},
        lookup_case{"orb_assets.", false, UCI_ERR_INVAL, 0, "", ""},
        lookup_case{"orb_assets.bad-name", false, UCI_ERR_INVAL, 0, "", ""},
        lookup_case{"", false, UCI_ERR_INVAL, 0, "", ""},
        lookup_case{"../etc", false, UCI_ERR_INVAL, 0, "", ""},
        lookup_case{"absent.section.option", false, UCI_ERR_NOTFOUND, 0, "", ""}));

TEST(UciStore, ExtendedLookupNamesTheAnonymousSection)
{
    loaded l;
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup_ptr(l.t.ctx, &ptr, "orb_assets.@asset[0].plc_name", true), UCI_OK);
    // The pointer ends up with the section's generated name in place of the text "@asset[0]", next
    // to the address of the section inside the package.
    EXPECT_EQ(ptr.section, l.p->sections[1].name);
    EXPECT_EQ(ptr.s, &l.p->sections[1]);
}

TEST(UciStore, ReferenceValueKeepsDotsAndEquals)
{
    loaded l;
    uci_ptr ptr;
    // The reference is split at its first '='. Everything after it is the value, so the later '='
    // and the dot are not read as further parts.
    ASSERT_EQ(uci_lookup_ptr(l.t.ctx, &ptr, "orb_assets.tag1.tag_id=a=b.c", false), UCI_OK);
    EXPECT_TRUE(ptr.has_value);
    EXPECT_EQ(ptr.value, "a=b.c");
    EXPECT_EQ(ptr.option, "tag_id");
    // A trailing '=' is a value that is present but empty, which differs from having none: uci_set
    // deletes for the first and refuses the second.
    ASSERT_EQ(uci_lookup_ptr(l.t.ctx, &ptr, "orb_assets.tag1.tag_id=", false), UCI_OK);
    EXPECT_TRUE(ptr.has_value);
    EXPECT_EQ(ptr.value, "");
}

TEST(UciStore, LookupLoadsThePackageWhenNeeded)
{
    temp_confdir dir;
    dir.write("system", "config system 'system'\n\toption enable_hotplug_log 'enabled'\n");
    test_context t(dir);
    uci_ptr ptr;
    // Nothing was loaded into this context beforehand. The lookup reads the package from the
    // folder itself and leaves it registered, as the lookup by name below shows.
    ASSERT_EQ(uci_lookup_ptr(t.ctx, &ptr, "system.system.enable_hotplug_log", true), UCI_OK);
    EXPECT_TRUE(ptr.flags & UCI_LOOKUP_COMPLETE);
    EXPECT_EQ(ptr.o->value, "enabled");
    EXPECT_EQ(uci_lookup_package(t.ctx, "system"), ptr.p);

    // A 'config' line needs a type, so this text does not parse. The lookup passes the parse error
    // on and must not leave a half-read package registered under the name.
    dir.write("broken", "config\n");
    EXPECT_EQ(uci_lookup_ptr(t.ctx, &ptr, "broken.x", false), UCI_ERR_PARSE);
    EXPECT_EQ(uci_lookup_package(t.ctx, "broken"), nullptr);
}

TEST(UciStore, LookupOfNamesAlreadyInThePointer)
{
    loaded l;
    uci_ptr ptr;
    ptr.package = "orb_assets";
    ptr.section = "general_settings";
    ptr.option = "mqtt_host";
    // With a null reference the lookup resolves the names the caller has put into the pointer. No
    // '=' was parsed, so has_value stays false.
    ASSERT_EQ(uci_lookup_ptr(l.t.ctx, &ptr, nullptr, true), UCI_OK);
    EXPECT_TRUE(ptr.flags & UCI_LOOKUP_COMPLETE);
    EXPECT_EQ(ptr.o->value, "broker.example");
    EXPECT_FALSE(ptr.has_value);
}

// Applies one "package.section.option=value" reference. A section or option that does not exist
// yet is no lookup error, so uci_set gets the chance to create it or to refuse; a malformed
// reference or a package that cannot be loaded returns before that. Extended is true, so the
// @type[index] form works too.
int set(uci_context* ctx, const std::string& ref)
{
    uci_ptr ptr;
    int rc = uci_lookup_ptr(ctx, &ptr, ref.c_str(), true);
    return rc != UCI_OK ? rc : uci_set(ctx, &ptr);
}

TEST(UciStore, SetCreatesSectionsAndOptionsAndStagesThem)
{
    loaded l;
    // With no option in the reference, the value is the type of the section, which is created when
    // the name is new.
    EXPECT_EQ(set(l.t.ctx, "orb_assets.module=removable_device"), UCI_OK);
    EXPECT_EQ(set(l.t.ctx, "orb_assets.module.vid=12d1"), UCI_OK);
    EXPECT_EQ(set(l.t.ctx, "orb_assets.module.pid=1573"), UCI_OK);
    EXPECT_EQ(set(l.t.ctx, "orb_assets.module.vid=12d2"), UCI_OK);
    const uci_section& s = l.p->sections.back();
    EXPECT_EQ(s.name, "module");
    EXPECT_EQ(s.type, "removable_device");
    EXPECT_FALSE(s.anonymous);
    ASSERT_EQ(s.options.size(), 2u);
    EXPECT_EQ(s.options[0].name, "vid");  // replaced in its place
    EXPECT_EQ(s.options[0].value, "12d2");
    EXPECT_TRUE(l.p->changed);
    // One change for the section and three for the options: replacing vid is staged as a change of
    // its own, although the section holds just two options.
    EXPECT_EQ(l.p->changes.size(), 4u);

    EXPECT_EQ(set(l.t.ctx, "orb_assets.module.vid=12d2"), UCI_OK);  // same value: nothing staged
    EXPECT_EQ(l.p->changes.size(), 4u);
    EXPECT_EQ(set(l.t.ctx, "orb_assets.module=led"), UCI_OK);  // retype
    EXPECT_EQ(l.p->sections.back().type, "led");
    EXPECT_EQ(uci_save(l.t.ctx, l.p), UCI_OK);
}

TEST(UciStore, SetUpdatesThePointerAndKeepsOtherAddresses)
{
    loaded l;
    const uci_section* general = &l.p->sections[0];
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup_ptr(l.t.ctx, &ptr, "orb_assets.fresh=asset", false), UCI_OK);
    ASSERT_EQ(uci_set(l.t.ctx, &ptr), UCI_OK);
    // uci_set stores the section it has made in the pointer, so the caller can go on with it
    // without another lookup.
    EXPECT_EQ(ptr.s, &l.p->sections.back());
    // Enough appends to make a std::vector move its elements several times, which would invalidate
    // the address taken above. Callers hold such addresses in a uci_ptr, so the container of
    // sections must keep them stable.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(set(l.t.ctx, "orb_assets.s" + std::to_string(i) + "=t"), UCI_OK);
    EXPECT_EQ(general, &l.p->sections[0]);  // sections are not moved by additions
    ASSERT_EQ(uci_lookup_ptr(l.t.ctx, &ptr, "orb_assets.fresh.x=1", false), UCI_OK);
    ASSERT_EQ(uci_set(l.t.ctx, &ptr), UCI_OK);
    ASSERT_NE(ptr.o, nullptr);
    EXPECT_EQ(ptr.o->value, "1");
}

TEST(UciStore, SetReplacesAListWithAPlainOption)
{
    loaded l;
    EXPECT_EQ(set(l.t.ctx, "orb_assets.@asset[0].ports=9"), UCI_OK);
    const uci_option* o = uci_lookup_option(l.t.ctx, &l.p->sections[1], "ports");
    EXPECT_EQ(o->type, UCI_TYPE_STRING);
    EXPECT_EQ(o->value, "9");
    // The old items have to go along with the type; a list left behind under a plain option would
    // be stale data.
    EXPECT_TRUE(o->values.empty());
}

TEST(UciStore, SetWithAnEmptyValueDeletesLikeLibuci)
{
    loaded l;
    EXPECT_EQ(set(l.t.ctx, "orb_assets.tag1.tag_id="), UCI_OK);
    EXPECT_EQ(option_text(l.t.ctx, "orb_assets", "tag1", "tag_id"), "<none>");
    EXPECT_EQ(set(l.t.ctx, "orb_assets.tag1.never="), UCI_OK);  // nothing to delete: no-op
    // The same rule one level up: an empty type deletes the whole section with its options.
    EXPECT_EQ(set(l.t.ctx, "orb_assets.tag1="), UCI_OK);
    EXPECT_EQ(uci_lookup_section(l.t.ctx, l.p, "tag1"), nullptr);
}

TEST(UciStore, SetRefusals)
{
    loaded l;
    // Setting an option does not create its section; the section must be set with a type first.
    // The error text names the section that was not found.
    EXPECT_EQ(set(l.t.ctx, "orb_assets.nothing.opt=1"), UCI_ERR_NOTFOUND);
    EXPECT_NE(l.t.ctx->error_text.find("nothing"), std::string::npos);
    // There are three assets, so index 9 matches none, and uci_set cannot create a section from an
    // @ reference.
    EXPECT_EQ(set(l.t.ctx, "orb_assets.@asset[9].opt=1"), UCI_ERR_NOTFOUND);
    // Without an option the value is a section type, and a type with a space in it is refused.
    EXPECT_EQ(set(l.t.ctx, "orb_assets.s=two words"), UCI_ERR_INVAL);
    EXPECT_EQ(set(l.t.ctx, "orb_assets.tag1.tag_id"), UCI_ERR_INVAL);  // no value
    EXPECT_EQ(set(l.t.ctx, "orb_assets=x"), UCI_ERR_INVAL);            // no section
    // Filled by hand, because a lookup would already have failed on this package. uci_set has to
    // notice by itself that the package is not loaded.
    uci_ptr ptr;
    ptr.package = "not_loaded";
    ptr.section = "s";
    ptr.value = "t";
    EXPECT_EQ(uci_set(l.t.ctx, &ptr), UCI_ERR_NOTFOUND);
    ptr.package = "orb_assets";
    ptr.section = "s";
    ptr.option = "o";
    // The length is given so that the zero byte becomes part of the string; built from the literal
    // alone it would end after the 'a'.
    ptr.value = std::string("a\0b", 3);
    // Creates the section first, so that the refusal below cannot come from a missing section. The
    // earlier attempt at this name was refused and left nothing.
    EXPECT_EQ(set(l.t.ctx, "orb_assets.s=t"), UCI_OK);
    EXPECT_EQ(uci_set(l.t.ctx, &ptr), UCI_ERR_INVAL);
    EXPECT_EQ(l.t.ctx->err, UCI_ERR_INVAL);
}

TEST(UciStore, AddListAndDelete)
{
    loaded l;
    uci_ptr ptr;
    ASSERT_EQ(uci_lookup_ptr(l.t.ctx, &ptr, "orb_assets.tag1.tag_id=8", false), UCI_OK);
    ASSERT_EQ(uci_add_list(l.t.ctx, &ptr), UCI_OK);  // plain becomes a list, old value first
    EXPECT_EQ(ptr.o->type, UCI_TYPE_LIST);
    EXPECT_EQ(ptr.o->values, (std::vector<std::string>{"7", "8"}));
    // For an option that does not exist, uci_add_list starts a list holding the one value.
    ASSERT_EQ(uci_lookup_ptr(l.t.ctx, &ptr, "orb_assets.tag1.fresh=a", false), UCI_OK);
    ASSERT_EQ(uci_add_list(l.t.ctx, &ptr), UCI_OK);
    EXPECT_EQ(ptr.o->values, (std::vector<std::string>{"a"}));

    ASSERT_EQ(uci_lookup_ptr(l.t.ctx, &ptr, "orb_assets.tag1.fresh", false), UCI_OK);
    EXPECT_EQ(uci_delete(l.t.ctx, &ptr), UCI_OK);
    // The delete clears the option in the pointer, so it does not dangle, and a second delete
    // through the same pointer finds nothing.
    EXPECT_EQ(ptr.o, nullptr);
    EXPECT_EQ(uci_delete(l.t.ctx, &ptr), UCI_ERR_NOTFOUND);
    // -1 is the last asset, 'third', and without an option the whole section is deleted. Five
    // sections become four, and tag1, which stood before it, is now the last.
    ASSERT_EQ(uci_lookup_ptr(l.t.ctx, &ptr, "orb_assets.@asset[-1]", true), UCI_OK);
    EXPECT_EQ(uci_delete(l.t.ctx, &ptr), UCI_OK);
    EXPECT_EQ(l.p->sections.size(), 4u);
    EXPECT_EQ(l.p->sections.back().name, "tag1");
}

TEST(UciStore, ContextLifecycleAndConfdir)
{
    uci_context* ctx = uci_alloc_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->confdir, "/etc/config");
    EXPECT_EQ(uci_set_confdir(ctx, "/tmp/x//"), UCI_OK);
    EXPECT_EQ(ctx->confdir, "/tmp/x");
    EXPECT_EQ(uci_set_confdir(ctx, ""), UCI_ERR_INVAL);
    // This package is in no context's list, so unload and save must refuse it instead of working
    // on it.
    uci_package other;
    EXPECT_EQ(uci_unload(ctx, &other), UCI_ERR_INVAL);
    EXPECT_EQ(uci_save(ctx, &other), UCI_ERR_INVAL);
    uci_free_context(ctx);
    // Null is accepted, so clean-up code needs no check of its own.
    uci_free_context(nullptr);
}

// Merged over `network` below, with each entry taking a different path through the merge. The
// package line agrees with the name the test passes to the import.
const char* const merge_text =
    "package network\n"
    "config interface 'ppp'\n"
    "\toption apn 'internet.new'\n"  // replaces
    "\toption metric '10'\n"         // added
    "\tlist dns '9.9.9.9'\n"         // a list replaces the old list
    "config route\n"                 // anonymous: appended
    "\toption target '10.0.0.0'\n"
    "config interface 'wwan'\n"  // new: appended
    "\toption proto 'dhcp'\n"
    "config switch 'lan'\n"  // same name, other type: retyped
    "\toption ports '1 2'\n";

// The state before the merge. The proto options of both sections do not occur under the same
// section in the imported text, so they show that a merge leaves alone what it does not mention.
const char* const network =
    "config interface 'lan'\n"
    "\toption proto 'static'\n"
    "config interface 'ppp'\n"
    "\toption proto '3g'\n"
    "\toption apn 'internet.old'\n"
    "\tlist dns '8.8.8.8'\n"
    "\tlist dns '8.8.4.4'\n";

TEST(UciImport, MergeAddsOrReplacesOptionsAndAppendsSections)
{
    temp_confdir dir;
    dir.write("network", network);
    test_context t(dir);
    uci_package* p = nullptr;
    ASSERT_EQ(uci_load(t.ctx, "network", &p), UCI_OK);
    // Both input and output: a package passed in is the one merged into, and it must come back as
    // the same object, not as a new one.
    uci_package* into = p;
    ASSERT_EQ(import_text(t.ctx, merge_text, "network", &into, true), UCI_OK) << t.ctx->error_text;
    EXPECT_EQ(into, p);
    // The text has four sections, but ppp and lan match existing ones by name. Only the anonymous
    // route and wwan are added, in text order: 2 + 2 = 4.
    ASSERT_EQ(p->sections.size(), 4u);
    EXPECT_EQ(p->sections[0].name, "lan");
    EXPECT_EQ(p->sections[0].type, "switch");
    EXPECT_EQ(option_text(t.ctx, "network", "lan", "proto"), "static");  // kept
    EXPECT_EQ(option_text(t.ctx, "network", "lan", "ports"), "1 2");
    EXPECT_EQ(option_text(t.ctx, "network", "ppp", "proto"), "3g");
    EXPECT_EQ(option_text(t.ctx, "network", "ppp", "apn"), "internet.new");
    EXPECT_EQ(option_text(t.ctx, "network", "ppp", "metric"), "10");
    const uci_option* dns = uci_lookup_option(t.ctx, &p->sections[1], "dns");
    EXPECT_EQ(dns->values, (std::vector<std::string>{"9.9.9.9"}));
    EXPECT_TRUE(p->sections[2].anonymous);
    EXPECT_EQ(p->sections[2].type, "route");
    EXPECT_EQ(option_text(t.ctx, "network", p->sections[2].name.c_str(), "target"), "10.0.0.0");
    EXPECT_EQ(p->sections[3].name, "wwan");
    EXPECT_TRUE(p->changed);
    EXPECT_FALSE(p->changes.empty());
    EXPECT_EQ(uci_save(t.ctx, p), UCI_OK);
    EXPECT_EQ(dir.read("network"), network);  // staged, not written
}

// Sections are merged by name. If the anonymous route were given a name that a later section of
// the same text bears, that section would be folded into it: three sections instead of four, with
// target and proto in one. The generated name must therefore avoid the names still to come, not
// just those already in the package.
TEST(UciImport, AnonymousSectionNeverTakesTheNameOfALaterNamedOne)
{
    // Learn the name an anonymous 'route' gets as the third section of the package...
    temp_confdir dir;
    dir.write("network", "config interface 'lan'\nconfig interface 'wan'\n");
    std::string auto_name;
    {
        // This context is gone before the second pass and nothing was committed, so the file still
        // has two sections and the route is the third one again.
        test_context t(dir);
        uci_package* p = nullptr;
        ASSERT_EQ(uci_load(t.ctx, "network", &p), UCI_OK);
        ASSERT_EQ(import_text(t.ctx, "config route\n", "network", &p, true), UCI_OK);
        ASSERT_EQ(p->sections.size(), 3u);
        auto_name = p->sections[2].name;
    }
    // ...then import a text whose named section after it is called just that.
    test_context t(dir);
    uci_package* p = nullptr;
    ASSERT_EQ(uci_load(t.ctx, "network", &p), UCI_OK);
    const std::string text = "config route\n\toption target '10.0.0.0'\nconfig interface '" +
                             auto_name + "'\n\toption proto 'dhcp'\n";
    ASSERT_EQ(import_text(t.ctx, text.c_str(), "network", &p, true), UCI_OK) << t.ctx->error_text;
    ASSERT_EQ(p->sections.size(), 4u);
    EXPECT_TRUE(p->sections[2].anonymous);
    EXPECT_EQ(p->sections[2].type, "route");
    EXPECT_NE(p->sections[2].name, auto_name);
    EXPECT_EQ(option_text(t.ctx, "network", p->sections[2].name.c_str(), "target"), "10.0.0.0");
    EXPECT_EQ(p->sections[3].name, auto_name);
    EXPECT_FALSE(p->sections[3].anonymous);
    EXPECT_EQ(p->sections[3].type, "interface");
    EXPECT_EQ(option_text(t.ctx, "network", auto_name.c_str(), "proto"), "dhcp");
    EXPECT_EQ(uci_lookup_option(t.ctx, &p->sections[3], "target"), nullptr);
}

TEST(UciImport, MalformedTextChangesNothing)
{
    temp_confdir dir;
    dir.write("network", network);
    test_context t(dir);
    uci_package* p = nullptr;
    ASSERT_EQ(uci_load(t.ctx, "network", &p), UCI_OK);
    const std::string before = uci_export_text(p);
    uci_package* into = p;
    // The first section is valid and would change apn; the error comes only on the third line. The
    // package may therefore not be touched until the whole text has been parsed.
    EXPECT_EQ(
        import_text(t.ctx, "config interface 'ppp'\n\toption apn 'changed'\nconfig 'bad name\n",
                    "network", &into, true),
        UCI_ERR_PARSE);
    // Imported text has no file path, so the message uses the name given to the import, followed
    // by the line within the text.
    EXPECT_EQ(t.ctx->error_text, "import of network:3: unterminated single quote");
    EXPECT_EQ(uci_export_text(p), before);
    EXPECT_TRUE(p->changes.empty());
    EXPECT_FALSE(p->changed);
    EXPECT_EQ(t.ctx->packages.size(), 1u);
}

TEST(UciImport, IntoANewPackage)
{
    temp_confdir dir;
    test_context t(dir);
    uci_package* p = nullptr;
    // With p null there is nothing to merge into, so a new package is made. Its path already
    // points into the folder, although no file exists there yet.
    ASSERT_EQ(import_text(t.ctx, "config interface 'ppp'\n\toption apn 'a'\n", "network", &p, true),
              UCI_OK);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->name, "network");
    EXPECT_EQ(p->path, dir.file("network"));
    EXPECT_EQ(option_text(t.ctx, "network", "ppp", "apn"), "a");
    EXPECT_FALSE(p->changes.empty());  // so that a commit writes it

    uci_package* again = nullptr;  // not a merge: the name is taken
    EXPECT_EQ(import_text(t.ctx, "config t 's'\n", "network", &again, true), UCI_ERR_DUPLICATE);
    // The check also covers a name that comes from a package line instead of the argument.
    EXPECT_EQ(import_text(t.ctx, "package network\nconfig t 's'\n", nullptr, &again, false),
              UCI_ERR_DUPLICATE);
}

TEST(UciImport, PackageLinesNameThePackages)
{
    temp_confdir dir;
    test_context t(dir);
    uci_package* p = nullptr;
    ASSERT_EQ(import_text(t.ctx, "package alpha\nconfig t 's'\n", nullptr, &p, true), UCI_OK);
    EXPECT_EQ(p->name, "alpha");
    // False as the last argument lets one text hold several packages. Each is registered, and the
    // pointer gets the last one.
    ASSERT_EQ(import_text(t.ctx, "package one\nconfig t 'a'\npackage two\nconfig t 'b'\n", nullptr,
                          &p, false),
              UCI_OK);
    EXPECT_EQ(p->name, "two");
    EXPECT_NE(uci_lookup_package(t.ctx, "one"), nullptr);
    // The section belongs to no package, as the text has no package line and no name is passed.
    // That is an error whichever way the last argument is set.
    EXPECT_EQ(import_text(t.ctx, "config t 's'\n", nullptr, &p, true),
              UCI_ERR_PARSE);  // no name at all
    EXPECT_EQ(import_text(t.ctx, "config t 's'\n", nullptr, &p, false), UCI_ERR_PARSE);
    // With true as the last argument the text may hold one package only, so the second package
    // line is an error.
    EXPECT_EQ(import_text(t.ctx, "package x\npackage y\n", nullptr, &p, true), UCI_ERR_PARSE);
    // The package name is also the file name in the folder, so one with a slash is refused.
    EXPECT_EQ(import_text(t.ctx, "config t 's'\n", "bad/name", &p, true), UCI_ERR_INVAL);
    EXPECT_EQ(uci_import(t.ctx, nullptr, "x", &p, true), UCI_ERR_INVAL);
}

}  // namespace
