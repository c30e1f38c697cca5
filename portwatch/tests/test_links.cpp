// Links are made to "/dev/<name>", so these use a node every system has (/dev/null).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "portwatch/serial.h"

namespace {

// Gives each test its own directory under /tmp and deletes it with its contents at scope end, so a
// link left by one test is never in the way of another.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        // mkdtemp replaces the X's in place, so the template must be a writable array and not a
        // string literal.
        char t[] = "/tmp/pw_link_XXXXXX";
        path = mkdtemp(t);
    }
    ~temp_dir() { std::system(("rm -rf " + path).c_str()); }
};

std::string link_target(const std::string& path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    // readlink adds no terminating zero, so the string is built from the returned count; a path
    // that is not a link gives an empty string.
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

TEST(MakeDeviceLink, CreatesLinkToDevNode)
{
    temp_dir d;
    std::string link = d.path + "/modem_cmd";
    EXPECT_EQ(pw::make_device_link("null", link.c_str(), "Telit LE910", "modem"), 0);
    EXPECT_EQ(link_target(link), "/dev/null");
}

TEST(MakeDeviceLink, NeverReplacesWhatIsInTheWay)
{
    temp_dir d;
    std::string dangling = d.path + "/dangling";
    ASSERT_EQ(symlink("/dev/portwatch-gone", dangling.c_str()), 0);
    std::string plain = d.path + "/plain";
    ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
    // A dangling link counts as in the way too: existence is examined without following.
    EXPECT_EQ(pw::make_device_link("null", dangling.c_str(), nullptr, "serial"), 1);
    EXPECT_EQ(link_target(dangling), "/dev/portwatch-gone");
    EXPECT_EQ(pw::make_device_link("null", plain.c_str(), "RS232", "serial"), 1);
}

TEST(MakeDeviceLink, MissingDeviceNodeMakesNoLink)
{
    temp_dir d;
    std::string link = d.path + "/gps";
    EXPECT_EQ(pw::make_device_link("ttyPortwatchMissing9", link.c_str(), "x", "gps"), 1);
    struct stat st;
    // lstat looks at the link itself; stat would also fail on a dangling link and so miss one left
    // behind.
    EXPECT_NE(lstat(link.c_str(), &st), 0);
}

TEST(MakeDeviceLink, FailedSymlinkGivesSystemResult)
{
    temp_dir d;
    std::string link = d.path + "/no/such/dir/link";
    int rc = pw::make_device_link("null", link.c_str(), "x", "data");
    EXPECT_NE(rc, 0);
    // 1 is the answer for something in the way, so a failed symlink call must give another value.
    EXPECT_NE(rc, 1);
}

}  // namespace
