/*
 * Checks the configuration lint at two levels. edit_distance and near_misses get plain strings,
 * while lint_configuration reads package files that the LintDir fixture writes to a temporary
 * directory. The fixture supplies the two packages that need little content; each test then writes
 * ferrox and orb_assets from the PLC and ASSETS texts, spoils at most one thing in them, and reads
 * the effect, plc and text of the findings that come back.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "gateway/app/lint.h"

namespace {

TEST(Lint, EditDistanceCountsInsertionsDeletionsAndSubstitutions)
{
    struct row {
        const char* a;
        const char* b;
        int distance;
    };
    // Two swapped neighbours count as two edits: 'serail' becomes 'serial' by replacing a with i
    // and i with a, hence 2.
    for (const row& r : {row{"", "", 0}, row{"tcp_ip", "tcp_ip", 0}, row{"tcpip", "tcp_ip", 1},
                         row{"serail", "serial", 2}, row{"", "usb", 3}, row{"rs485", "rs232", 3},
                         row{"kitten", "sitting", 3}}) {
        EXPECT_EQ(edit_distance(r.a, r.b), r.distance) << r.a << " / " << r.b;
        // The distance may not depend on the order of the arguments, so each pair is measured both
        // ways.
        EXPECT_EQ(edit_distance(r.b, r.a), r.distance) << r.b << " / " << r.a;
    }
}

TEST(Lint, NearMissesAreTyposOrPrefixesAndNothingFarOff)
{
    const std::vector<std::string> methods = {"tcp_ip", "serial"};
    const std::vector<std::string> types = {"16bit_uint_hi_first", "16bit_uint_low_first",
                                            "16bit_int_hi_first", "8bit_int"};
    struct row {
        std::string word;
        const std::vector<std::string>& candidates;
        std::vector<std::string> expected;
    };
    // 'Serial' is one substitution away, while '16bit_uint' is many edits short of both its
    // matches and counts as their prefix. The empty word is a prefix of every candidate and must
    // still give nothing. Matches are expected in candidate order.
    const row rows[] = {
        {"tcpip", methods, {"tcp_ip"}},
        {"Serial", methods, {"serial"}},
        {"ethernet", methods, {}},
        {"", methods, {}},
        {"16bit_uint", types, {"16bit_uint_hi_first", "16bit_uint_low_first"}},
        {"8bit_itn", types, {"8bit_int"}},
        {"float", types, {}},
    };
    for (const row& r : rows)
        EXPECT_EQ(near_misses(r.word, r.candidates), r.expected) << r.word;
}

class LintDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/lint-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        write("ferrox_alarms", "");
        write("orbhub", "config general_settings 'general_settings'\n");
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    void write(const std::string& package, const std::string& text)
    {
        std::ofstream(dir + "/" + package) << text;
    }
    std::vector<config_finding> lint()
    {
        lint_paths paths;
        paths.confdir = dir;
        paths.ca_file = paths.cert_file = paths.key_file = dir + "/absent.pem";  // not ours here
        return lint_configuration(paths);
    }
    std::string dir;
};

// Tied to PLC by plc_name 'P', which must equal the name there. The tag's section type, tag_s, is
// "tag_" plus the asset's section_id 's'; changing one without the other unhooks the tag.
const char* ASSETS =
    "config general_settings 'general_settings'\n"
    "\toption mqtt_host 'broker.example'\n\toption orb_device_id 'r1'\n"
    "config asset 'a'\n\toption plc_name 'P'\n\toption asset_name 'A'\n\toption id 'i'\n"
    "\toption section_id 's'\n"
    "config tag_s 't1'\n\toption tag_id '1'\n\toption name 'Level'\n"
    "\toption data_type '16bit_int_hi_first'\n\toption address '0'\n"
    "\toption read_function '3'\n";

const char* PLC =
    "config plc_device 'p'\n\toption enabled '1'\n\toption name 'P'\n"
    "\toption section_id 'x'\n\toption serial_number 'SN'\n\toption plc_model 'modbus_slave'\n"
    "\toption communication_method 'tcp_ip'\n\toption timeout '5'\n"
    "\toption ip_address '10.0.0.2'\n\toption port '502'\n";

TEST_F(LintDir, ACompleteConfigurationHasNoFinding)
{
    write("ferrox", PLC);
    write("orb_assets", ASSETS);
    EXPECT_TRUE(lint().empty());
}

TEST_F(LintDir, EachFindingSaysWhereWhatAndWhichPlcNeverPolls)
{
    std::string plc = PLC;
    plc.replace(plc.find("10.0.0.2"), 8, "plc1.local");
    write("ferrox", plc);
    write("orb_assets", ASSETS);
    std::vector<config_finding> f = lint();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].effect, finding_effect::skips);
    EXPECT_EQ(f[0].plc, "P");
    // rfind with position 0 matches only at the very start, so this fixes the prefix (file,
    // section, option, value) and leaves the rest of the sentence free.
    EXPECT_EQ(f[0].text.rfind(dir + "/ferrox p.ip_address: 'plc1.local' is not an IPv4", 0), 0u)
        << f[0].text;
}

TEST_F(LintDir, ASyntaxErrorStopsEverythingWithItsLine)
{
    write("ferrox", std::string(PLC) + "\toption ip-address 'x'\n");
    write("orb_assets", ASSETS);
    bool loaded = true;
    lint_paths paths;
    paths.confdir = dir;
    std::vector<config_finding> f = lint_configuration(paths, &loaded);
    EXPECT_FALSE(loaded);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f[0].effect, finding_effect::stops);
    EXPECT_EQ(f[0].text, dir + "/ferrox:11: invalid option name 'ip-address', the daemon exits");
}

}  // namespace
