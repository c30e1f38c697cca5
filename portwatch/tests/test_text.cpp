/*
 * Checks the text helpers and the event checks: taking products, interface directories and
 * interface numbers out of uevent text and device paths, and refusing names and paths that could
 * lead elsewhere. Larger sets of cases are tables run through one loop, with the input added to
 * the failure message. The extraction functions answer with an empty optional when nothing fits,
 * while get_regex_string gives a result code and fills an output string.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "portwatch/event.h"
#include "portwatch/text.h"

namespace {

// The output is compared only when a match is expected; group 0 asks for the whole match and 1 for
// the first group.
struct regex_case {
    const char* pattern;
    const char* input;
    int group;
    bool matches;
    const char* output;
};

TEST(GetRegexString, ExtractsWholeMatchOrFirstGroup)
{
    // In PRODUCT=12d1/ followed by a newline, [[:alnum:]]* takes nothing and [^/] still needs one
    // character, which under newline-sensitive matching cannot be the newline, so nothing matches.
    // In 5c6/9215/318 the same [^/] takes the 5 of 9215 and the next slash ends the match.
    const regex_case cases[] = {
        {"^[[:alnum:]]+/([[:alnum:]]*)", "12d1/1573", 1, true, "1573"},
        {"^[[:alnum:]]+/([[:alnum:]]*)", "12d1/1573", 0, true, "12d1/1573"},
        // The kernel's PRODUCT also carries the device release; it is left out.
        {"PRODUCT=([[:alnum:]]+/[[:alnum:]]*[^/])", "DEVTYPE=usb_interface\nPRODUCT=5c6/9215/318\n",
         1, true, "5c6/9215"},
        {"PRODUCT=([[:alnum:]]+/[[:alnum:]]*[^/])", "PRODUCT=403/6001/600\nTYPE=0/0/0\n", 1, true,
         "403/6001"},
        {"PRODUCT=([[:alnum:]]+/[[:alnum:]]*[^/])", "DRIVER=option\nINTERFACE=255/255/255\n", 1,
         false, ""},
        // Newline-sensitive: a product never runs into the next line.
        {"PRODUCT=([[:alnum:]]+/[[:alnum:]]*[^/])", "PRODUCT=12d1/\nX", 1, false, ""},
        {"[^/].*:[0-9]+.[0-9]+", "/devices/platform/ehci/usb1/1-1/1-1:1.2/ttyUSB2/tty/ttyUSB2", 0,
         true, "devices/platform/ehci/usb1/1-1/1-1:1.2"},
        {".*:[0-9]+.([0-9]+).*", "/devices/platform/ehci/usb1/1-1/1-1:1.3/ttyUSB3/tty/ttyUSB3", 1,
         true, "3"},
        {".*:[0-9]+.([0-9]+).*", "/devices/platform/ehci/usb1/1-1:1.12/ttyUSB9", 1, true, "12"},
        {".*:[0-9]+.([0-9]+).*", "/devices/virtual/tty/ttyS0", 1, false, ""},
    };
    for (const regex_case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " on " + c.input);
        // The leftover text shows whether a match really overwrites the output.
        std::string out = "stale";
        int rc = pw::get_regex_string(c.pattern, out, c.input, c.group);
        EXPECT_EQ(rc == 0, c.matches) << rc;
        if (c.matches) {
            EXPECT_EQ(out, c.output);
        } else {
            // No match must stay distinct from -1, which stands for a pattern that does not
            // compile.
            EXPECT_NE(rc, -1);
        }
    }
}

TEST(GetRegexString, BadPatternReturnsMinusOne)
{
    std::string out;
    EXPECT_EQ(pw::get_regex_string("([unclosed", out, "text", 0), -1);
    EXPECT_TRUE(out.empty());
}

// Short ids get zeros on the left and letters become upper case: 4b4/3 gives 04B4 and 0003. A
// missing vendor part or a missing slash gives no id.
TEST(DeriveIds, PadsToFourAndUpperCases)
{
    struct id_case {
        const char* product;
        const char* vid;
        const char* pid;
    };
    const id_case cases[] = {
        {"5c6/9215", "05C6", "9215"},
        {"1bc7/21", "1BC7", "0021"},
        {"4b4/3", "04B4", "0003"},
        {"12d1/15c1", "12D1", "15C1"},
        {"2c7c/125", "2C7C", "0125"},
        {"abcde/123456", "ABCDE", "123456"},  // longer ids are kept whole
    };
    for (const id_case& c : cases) {
        SCOPED_TRACE(c.product);
        EXPECT_EQ(pw::derive_vid(c.product), std::optional<std::string>(c.vid));
        EXPECT_EQ(pw::derive_pid(c.product), std::optional<std::string>(c.pid));
    }
    EXPECT_FALSE(pw::derive_vid("/9215").has_value());
    EXPECT_FALSE(pw::derive_pid("5c6-9215").has_value());
}

// The refused names are empty, start with a dot, or hold a slash, space, semicolon or newline. In
// paths the dots count per component: a..b is an ordinary name, while . and .. as whole components
// are refused.
TEST(EventChecks, DeviceNamesAndSysfsPaths)
{
    for (const char* ok : {"ttyUSB0", "ttyACM10", "ttyAH0", "tty.usb-1_a"}) {
        EXPECT_TRUE(pw::is_plain_device_name(ok)) << ok;
    }
    for (const char* bad : {"", "tty/../../etc/passwd", "ttyUSB0/x", "..", ".tty", "tty USB",
                            "tty;reboot", "tty\n"}) {
        EXPECT_FALSE(pw::is_plain_device_name(bad)) << bad;
    }
    EXPECT_TRUE(pw::is_confined_sysfs_path("devices/platform/ehci/usb1/1-1/1-1:1.2"));
    EXPECT_TRUE(pw::is_confined_sysfs_path("devices/a..b/1-1:1.0"));
    EXPECT_FALSE(pw::is_confined_sysfs_path("devices/../../etc/x:1.2"));
    EXPECT_FALSE(pw::is_confined_sysfs_path("devices/./usb1:1.2"));
    EXPECT_FALSE(pw::is_confined_sysfs_path(".."));
}

// An empty dir and number mean that the path has no pair such as 1.3 after a colon.
struct devpath_case {
    const char* devpath;
    std::optional<std::string> dir;
    std::optional<std::string> number;
};

TEST(EventChecks, InterfaceDirectoryAndNumberFromDevpath)
{
    const devpath_case cases[] = {
        {"/devices/platform/ehci/usb1/1-1/1-1:1.3/ttyUSB3/tty/ttyUSB3",
         "devices/platform/ehci/usb1/1-1/1-1:1.3", "3"},
        // Two hubs deep, two-digit interface: the last pair wins.
        {"/devices/usb1/1-1/1-1.4/1-1.4:1.12/tty/ttyACM0", "devices/usb1/1-1/1-1.4/1-1.4:1.12",
         "12"},
        {"/devices/platform/serial8250/tty/ttyS0", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
    };
    for (const devpath_case& c : cases) {
        EXPECT_EQ(pw::interface_dir_of(c.devpath), c.dir) << c.devpath;
        EXPECT_EQ(pw::interface_number_of(c.devpath), c.number) << c.devpath;
    }
}

TEST(EventChecks, ProductFromUevent)
{
    EXPECT_EQ(pw::product_of("DEVTYPE=usb_interface\nPRODUCT=5c6/9215/318\nTYPE=0/0/0\n"),
              std::optional<std::string>("5c6/9215"));
    EXPECT_EQ(pw::product_of("DRIVER=option\nINTERFACE=255/255/255\n"), std::nullopt);
    EXPECT_EQ(pw::product_of("PRODUCT=12d1/\nX"), std::nullopt);
}

TEST(FileSize, SizeOrMinusOne)
{
    char path[] = "/tmp/pw_size_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "PRODUCT=1/2\n", 12), 12);
    close(fd);
    EXPECT_EQ(pw::file_size(path), 12);
    // The limit is a ceiling and not the length of the result: 12 and 4096 must both give the same
    // 12 bytes, without padding.
    EXPECT_EQ(pw::read_file(path, 12), std::optional<std::string>("PRODUCT=1/2\n"));
    // sysfs files report more than they give.
    EXPECT_EQ(pw::read_file(path, 4096), std::optional<std::string>("PRODUCT=1/2\n"));
    unlink(path);
    // With the file gone, both functions must report failure and not an empty file.
    EXPECT_EQ(pw::file_size(path), -1);
    EXPECT_FALSE(pw::read_file(path, 12).has_value());
}

}  // namespace
