#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/log/log.h"
#include "portwatch/defaults.h"
#include "portwatch/uci_ops.h"

namespace {

// Takes the place of the system's configuration directory. It must outlive the contexts opened on
// it, since libuci loads packages from it when they are first looked up.
struct conf_dir {
    std::string path;
    conf_dir()
    {
        char t[] = "/tmp/pw_uci_XXXXXX";
        path = mkdtemp(t);
    }
    ~conf_dir() { std::system(("rm -rf " + path).c_str()); }
    void write(const std::string& name, const std::string& text) const
    {
        std::ofstream(path + "/" + name) << text;
    }
    std::string read(const std::string& name) const
    {
        std::ifstream in(path + "/" + name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The caller owns the context and releases it with uci_free_context.
    uci_context* context() const
    {
        uci_context* ctx = uci_alloc_context();
        uci_set_confdir(ctx, path.c_str());
        return ctx;
    }
};

// Covers the kinds of value the readers must tell apart: plain text, a list, a number with
// trailing letters, a negative number and a word.
const char* kNetwork =
    "config interface 'ppp'\n"
    "\toption ifname '3g-ppp'\n"
    "\toption proto '3g'\n"
    "\tlist dns '1.1.1.1'\n"
    "\toption first_login '12abc'\n"
    "\toption neg '-3'\n"
    "\toption word 'abc'\n";

TEST(UciOps, GetOptionAndInt)
{
    conf_dir d;
    d.write("network", kNetwork);
    uci_context* ctx = d.context();
    EXPECT_EQ(pw::ucix_get_option(ctx, "network", "ppp", "ifname"), "3g-ppp");
    // Without an option name the answer is the type of the section.
    EXPECT_EQ(pw::ucix_get_option(ctx, "network", "ppp", nullptr), "interface");
    EXPECT_FALSE(pw::ucix_get_option(ctx, "network", "ppp", "dns").has_value());
    EXPECT_FALSE(pw::ucix_get_option(ctx, "network", "ppp", "missing").has_value());
    EXPECT_FALSE(pw::ucix_get_option(ctx, "network", "wan", "ifname").has_value());
    EXPECT_FALSE(pw::ucix_get_option(ctx, "nosuchpkg", "ppp", "ifname").has_value());
    struct row {
        const char* option;
        int want;
    };
    // The default of 77 comes back only where there is no plain value, as for the list and the
    // missing option; a word that is no number gives 0 instead.
    for (const row& r : {row{"first_login", 12}, row{"neg", -3}, row{"word", 0}, row{"dns", 77},
                         row{"missing", 77}}) {
        EXPECT_EQ(pw::ucix_get_int(ctx, "network", "ppp", r.option, 77), r.want) << r.option;
    }
    EXPECT_EQ(pw::ucix_get_int(ctx, "velmora", "sys", "first_login", 0), 0);
    uci_free_context(ctx);
}

TEST(UciOps, AddOptionAndCommitReadBack)
{
    conf_dir d;
    d.write("simcard", "config sim 'sim1'\n\toption apn 'old'\n");
    uci_context* ctx = d.context();
    // With a null option the value becomes the type of a new section, which must exist before
    // options are added to it.
    EXPECT_EQ(pw::ucix_add_option(ctx, "simcard", "sim2", nullptr, "sim"), 0);
    // Values are stored as they stand, dots and equals signs included.
    EXPECT_EQ(pw::ucix_add_option(ctx, "simcard", "sim2", "password", "a.b=c d"), 0);
    EXPECT_EQ(pw::ucix_add_option(ctx, "simcard", "sim1", "apn", "internet.example"), 0);
    EXPECT_EQ(pw::ucix_commit(ctx, "simcard"), 0);
    EXPECT_EQ(pw::ucix_commit(ctx, "notloaded"), 1);
    uci_free_context(ctx);

    ctx = d.context();
    EXPECT_EQ(pw::ucix_get_option(ctx, "simcard", "sim2", nullptr), "sim");
    EXPECT_EQ(pw::ucix_get_option(ctx, "simcard", "sim2", "password"), "a.b=c d");
    EXPECT_EQ(pw::ucix_get_option(ctx, "simcard", "sim1", "apn"), "internet.example");
    uci_free_context(ctx);
}

// The imported ppp section is merged option by option: proto is replaced, apn is added, and
// ifname, which the import does not mention, survives. The lan2 section is new to the package and
// is created.
TEST(UciOps, ImportMergesIntoPackage)
{
    conf_dir d;
    d.write("network", kNetwork);
    std::string extra = d.path + "/hotplug.conf";
    std::ofstream(extra) << "config interface 'ppp'\n\toption proto 'qmi'\n\toption apn 'm2m'\n"
                            "config interface 'lan2'\n\toption proto 'static'\n";
    uci_context* ctx = d.context();
    ASSERT_EQ(pw::ucix_import_file(ctx, "network", extra.c_str()), 0);
    EXPECT_EQ(pw::ucix_commit(ctx, "network"), 0);
    uci_free_context(ctx);

    ctx = d.context();
    EXPECT_EQ(pw::ucix_get_option(ctx, "network", "ppp", "proto"), "qmi");
    EXPECT_EQ(pw::ucix_get_option(ctx, "network", "ppp", "apn"), "m2m");
    EXPECT_EQ(pw::ucix_get_option(ctx, "network", "ppp", "ifname"), "3g-ppp");
    EXPECT_EQ(pw::ucix_get_option(ctx, "network", "lan2", "proto"), "static");
    uci_free_context(ctx);
}

// 1 means that the file could not be opened, 2 that its content was refused. A refused import must
// leave the package file as it was.
TEST(UciOps, ImportOfMissingOrBrokenFile)
{
    conf_dir d;
    d.write("network", kNetwork);
    uci_context* ctx = d.context();
    EXPECT_EQ(pw::ucix_import_file(ctx, "network", (d.path + "/absent.conf").c_str()), 1);
    std::string broken = d.path + "/broken.conf";
    std::ofstream(broken) << "config interface 'ppp\n\toption 'unterminated\n";
    EXPECT_EQ(pw::ucix_import_file(ctx, "network", broken.c_str()), 2);
    uci_free_context(ctx);
    EXPECT_EQ(d.read("network"), kNetwork);
}

TEST(ChekDebug, SwitchValues)
{
    struct row {
        const char* value;  // nullptr: option absent
        int want;
    };
    for (const row& r : {row{"1", 1}, row{"on", 1}, row{"true", 1}, row{"enabled", 1},
                         row{"yes", 0}, row{"2", 0}, row{"ON", 0}, row{"0", 0}, row{"", 0},
                         row{"enabled  ", 0}, row{"1234567890", 0}, row{nullptr, 0}}) {
        SCOPED_TRACE(r.value ? r.value : "(absent)");
        conf_dir d;
        std::string text = "config system 'system'\n\toption hostname 'r'\n";
        if (r.value)
            text += std::string("\toption enable_hotplug_log '") + r.value + "'\n";
        d.write("system", text);
        set_configured_verbosity(r.want ? pw::kDebugThreshold : pw::kDebugThreshold + 1);
        uci_context* ctx = d.context();
        pw::chek_debug(ctx);
        uci_free_context(ctx);
        EXPECT_EQ(log_verbosity() > pw::kDebugThreshold, r.want == 1);
    }
}

}  // namespace
