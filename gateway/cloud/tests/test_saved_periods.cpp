// The saved periods: the file's text, its safe replacement in a directory of ours, and the
// start on them until the shadow's answer replaces them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/cloud/saved_periods.h"
#include "gateway/cloud/tests/two_plc_fixture.h"

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

struct temp_dir {
    std::string path;
    temp_dir()
    {
        char name[] = "/tmp/ferrox-periods-XXXXXX";
        path = mkdtemp(name);  // 0700: ours alone
    }
    ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string at(const char* name) const { return path + "/" + name; }
};

TEST(SavedPeriodsText, ReadsBackWhatItWritesAndRefusesWhatItDidNotWrite)
{
    const std::vector<saved_period> entries = {{"SN-1", 5, 20}, {"SN two", -1, 0}};
    const std::string text = periods_text(entries);
    std::vector<saved_period> got;
    ASSERT_TRUE(parse_periods(text, got));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].serial, "SN two");  // the serial is the rest of the line
    EXPECT_EQ(got[1].tags, -1);
    EXPECT_EQ(got[1].alarms, 0);

    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"", true},
        {"# a comment\n\n5 20 SN\n", true},
        {"5 20 SN", false},  // cut short: the write did not finish
        {"5x 20 SN\n", false},
        {"+5 20 SN\n", false},
        {"5 20\n", false},  // no serial
        {"5 20 \n", false},
        {"5  20 SN\n", false},
        {"99999999999 20 SN\n", false},  // beyond an int
        {"5 20 S\tN\n", false},
    };
    for (const auto& c : cases) {
        got = {{"old", 1, 1}};
        EXPECT_EQ(parse_periods(c.text, got), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_TRUE(got.empty()) << c.text;
        }
    }
}

TEST(SavedPeriodsFile, ReplacedAsAWholeAndReadBack)
{
    temp_dir d;
    const std::string dir = d.at("ferrox");  // missing: made on the first write
    const char* why = nullptr;
    std::string text = "x";
    EXPECT_TRUE(read_periods_file(dir.c_str(), text, &why));
    EXPECT_EQ(text, "");
    ASSERT_TRUE(write_periods_file(dir.c_str(), "1 2 A\n", &why)) << why;
    ASSERT_TRUE(write_periods_file(dir.c_str(), "3 4 B\n", &why)) << why;
    ASSERT_TRUE(read_periods_file(dir.c_str(), text, &why)) << why;
    EXPECT_EQ(text, "3 4 B\n");
    EXPECT_NE(access((dir + "/periods.new").c_str(), F_OK), 0) << "nothing left beside it";
}

// A root daemon writing where others could plant links would overwrite what they point at.
TEST(SavedPeriodsFile, PlantedLinksAreNeverFollowed)
{
    temp_dir d;
    const std::string victim = d.at("victim");
    put(victim, "keep\n");
    const std::string dir = d.at("ferrox");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/periods.new").c_str()), 0);
    const char* why = nullptr;
    ASSERT_TRUE(write_periods_file(dir.c_str(), "1 2 A\n", &why)) << why;
    EXPECT_EQ(slurp(victim), "keep\n");
    EXPECT_EQ(slurp(dir + "/periods"), "1 2 A\n");

    // The file itself a link: not read through it; the next write replaces the link.
    ASSERT_EQ(unlink((dir + "/periods").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (dir + "/periods").c_str()), 0);
    std::string text;
    EXPECT_FALSE(read_periods_file(dir.c_str(), text, &why));
    EXPECT_EQ(text, "");
    ASSERT_TRUE(write_periods_file(dir.c_str(), "3 4 B\n", &why)) << why;
    EXPECT_EQ(slurp(victim), "keep\n");
    struct stat st {};
    ASSERT_EQ(lstat((dir + "/periods").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // The directory a link: refused both ways.
    const std::string linked = d.at("linked");
    ASSERT_EQ(symlink(dir.c_str(), linked.c_str()), 0);
    EXPECT_FALSE(read_periods_file(linked.c_str(), text, &why));
    EXPECT_FALSE(write_periods_file(linked.c_str(), "5 6 C\n", &why));
    EXPECT_EQ(slurp(dir + "/periods"), "3 4 B\n");
}

TEST(SavedPeriodsFile, ADirectoryOthersMayWriteIsRefused)
{
    temp_dir d;
    const std::string dir = d.at("ferrox");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    put(dir + "/periods", "1 2 A\n");
    for (mode_t mode : {0775, 0757, 01777}) {
        ASSERT_EQ(chmod(dir.c_str(), mode), 0);
        std::string text;
        const char* why = nullptr;
        EXPECT_FALSE(read_periods_file(dir.c_str(), text, &why)) << std::oct << mode;
        EXPECT_STREQ(why, "the directory is writable by others");
        EXPECT_FALSE(write_periods_file(dir.c_str(), "3 4 B\n", &why)) << std::oct << mode;
    }
    EXPECT_EQ(slurp(dir + "/periods"), "1 2 A\n");
}

struct SavedPeriods : two_plc_fixture {
    temp_dir d;
    std::string dir = d.at("ferrox");
    void SetUp() override
    {
        two_plc_fixture::SetUp();
        saved_periods_in(dir.c_str());
    }
    void TearDown() override
    {
        saved_periods_in("");
        two_plc_fixture::TearDown();
    }
    ino_t inode() const
    {
        struct stat st {};
        return stat((dir + "/periods").c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(SavedPeriods, APlcStartsOnItsSavedPeriodsUntilTheShadowReplacesThem)
{
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    put(dir + "/periods", periods_text({{"SA", 7, 30}, {"GONE", 1, 1}}));
    EXPECT_TRUE(use_saved_periods(*a));
    EXPECT_FALSE(use_saved_periods(*b));  // nothing saved: it waits for the shadow
    EXPECT_EQ(a->shared.tags_period, 7);
    EXPECT_EQ(a->shared.alarms_period, 30);
    EXPECT_EQ(a->shared.health.periods, periods_source::saved);
    EXPECT_EQ(b->shared.health.periods, periods_source::none);

    // The shadow gives B's periods only: A keeps its saved ones, B's are the shadow's, and
    // the file now holds both (the PLC no longer started is dropped).
    apply_initial_shadow_state(R"({"state":{"desired":{"asset.SB.tag.publish.interval.sec":4}}})");
    EXPECT_EQ(a->shared.tags_period, 7);
    EXPECT_EQ(a->shared.health.periods, periods_source::saved);
    EXPECT_EQ(b->shared.tags_period, 4);
    EXPECT_EQ(b->shared.health.periods, periods_source::shadow);
    EXPECT_EQ(slurp(dir + "/periods"), periods_text({{"SA", 7, 30}, {"SB", 4, 20}}));

    // Nothing changed: the file is left alone (flash wears).
    const ino_t before = inode();
    apply_initial_shadow_state(R"({"state":{"desired":{"asset.SB.tag.publish.interval.sec":4}}})");
    EXPECT_EQ(inode(), before);

    // A delta is the shadow's word too.
    apply_shadow_delta(R"({"state":{"asset.SA.tag.publish.interval.sec":9}})");
    EXPECT_EQ(a->shared.health.periods, periods_source::shadow);
    EXPECT_EQ(slurp(dir + "/periods"), periods_text({{"SA", 9, 30}, {"SB", 4, 20}}));
    EXPECT_NE(inode(), before);
}

TEST_F(SavedPeriods, TheLoadedDefaultsAreNotSaved)
{
    apply_initial_shadow_state(R"({"state":{"desired":{}}})");
    EXPECT_EQ(a->shared.health.periods, periods_source::defaults);
    EXPECT_EQ(b->shared.health.periods, periods_source::defaults);
    std::string text;
    const char* why = nullptr;
    ASSERT_TRUE(read_periods_file(dir.c_str(), text, &why));
    EXPECT_EQ(text, "") << "no file is made for nothing";
}

TEST_F(SavedPeriods, AFileWithALineNotUnderstoodIsNotUsedAtAll)
{
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    put(dir + "/periods", "7 30 SA\n5 x SB\n");
    EXPECT_FALSE(use_saved_periods(*a));
    EXPECT_EQ(a->shared.health.periods, periods_source::none);
}

}  // namespace
