// ucix_get_option_cfg: a caller-owned copy of a plain option, or NULL.
#include "platform/vlm_uci/vlm_uci.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/uci_confdir.h"

namespace {

const char* const ferrox =
    "config plc_device 'plc1'\n"
    "\toption name 'Line 1'\n"
    "\toption section_id ''\n"
    "\tlist serial_device 'rs232'\n"
    "config plc_device\n"
    "\toption name 'Anonymous'\n";

struct loaded {
    temp_confdir dir;
    test_context t{dir};
    loaded()
    {
        dir.write("ferrox", ferrox);
        dir.write("orbhub",
                  "config general_settings 'general_settings'\n\toption quec_services '1'\n");
        EXPECT_EQ(uci_load(t.ctx, "ferrox", nullptr), UCI_OK);
    }
};

// The text, freed; "<null>" when none came back.
std::string take(char* text)
{
    std::string out = text ? text : "<null>";
    free(text);
    return out;
}

TEST(UcixGetOptionCfg, GivesACopyTheCallerOwns)
{
    loaded l;
    char* name = ucix_get_option_cfg(l.t.ctx, "ferrox", "plc1", "name");
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "Line 1");
    name[0] = 'X';  // the copy is the caller's
    EXPECT_EQ(take(ucix_get_option_cfg(l.t.ctx, "ferrox", "plc1", "name")), "Line 1");
    free(name);
}

TEST(UcixGetOptionCfg, EmptyValueIsPresent)
{
    loaded l;
    EXPECT_EQ(take(ucix_get_option_cfg(l.t.ctx, "ferrox", "plc1", "section_id")), "");
}

TEST(UcixGetOptionCfg, AnonymousSectionByItsGeneratedName)
{
    loaded l;
    const std::string anon = uci_lookup_package(l.t.ctx, "ferrox")->sections[1].name;
    EXPECT_EQ(take(ucix_get_option_cfg(l.t.ctx, "ferrox", anon.c_str(), "name")), "Anonymous");
}

TEST(UcixGetOptionCfg, NullWhenNotThere)
{
    loaded l;
    EXPECT_EQ(take(ucix_get_option_cfg(l.t.ctx, "ferrox", "plc1", "absent")), "<null>");
    EXPECT_EQ(take(ucix_get_option_cfg(l.t.ctx, "ferrox", "plc9", "name")), "<null>");
    EXPECT_EQ(take(ucix_get_option_cfg(l.t.ctx, "ferrox", "plc1", "serial_device")),
              "<null>");  // a list
    // orbhub exists on disk but is not loaded: the reader does not load it.
    EXPECT_EQ(take(ucix_get_option_cfg(l.t.ctx, "orbhub", "general_settings", "quec_services")),
              "<null>");
    EXPECT_EQ(uci_lookup_package(l.t.ctx, "orbhub"), nullptr);
    EXPECT_EQ(take(ucix_get_option_cfg(nullptr, "ferrox", "plc1", "name")), "<null>");
    EXPECT_EQ(take(ucix_get_option_cfg(l.t.ctx, nullptr, "plc1", "name")), "<null>");
    EXPECT_EQ(take(ucix_get_option_cfg(l.t.ctx, "ferrox", nullptr, "name")), "<null>");
    EXPECT_EQ(take(ucix_get_option_cfg(l.t.ctx, "ferrox", "plc1", nullptr)), "<null>");
}

}  // namespace
