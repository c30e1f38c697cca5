/*
 * Checks the modem model table and the network settings it refers to against rules that the rows
 * must keep together. The model tests walk modem_models() and look products up again with
 * find_modem; the settings tests fetch a pair of sections with find_net_settings and compare their
 * options through as_map. The tests share no state of their own and can run in any order.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "portwatch/modem_table.h"

namespace {

using options = std::map<std::string, std::string>;

// Flattens a section so that it can be compared by content. The map drops the order and lets a
// later duplicate overwrite an earlier one, so tests that care about either check it separately.
options as_map(const pw::net_section& s)
{
    options m;
    for (const pw::uci_kv& kv : s.options)
        m[kv.option] = kv.value;
    return m;
}

TEST(ModemTable, ProductsAreUniqueAndFound)
{
    std::set<std::string> seen;
    for (const pw::modem_model& m : pw::modem_models()) {
        EXPECT_TRUE(seen.insert(std::string(m.product)).second) << m.product;
        EXPECT_EQ(pw::find_modem(m.product), &m);
    }
    EXPECT_EQ(pw::find_modem("403/6001"), nullptr);
    EXPECT_EQ(pw::find_modem("5c6/92"), nullptr);    // exact text, no prefix match
    EXPECT_EQ(pw::find_modem("5C6/9215"), nullptr);  // the kernel writes lower case
}

TEST(ModemTable, ProductLineFollowsMe909s)
{
    size_t at = pw::product_line_position();
    // Stops the test before the next row would be indexed past the end of the table.
    ASSERT_LT(at + 1, pw::modem_models().size());
    EXPECT_EQ(pw::modem_models()[at].product, "12d1/15c3");
    EXPECT_EQ(pw::modem_models()[at + 1].product, "12d1/15c1");
}

TEST(ModemTable, EveryRoleHasWhatItNeeds)
{
    for (const pw::modem_model& m : pw::modem_models()) {
        SCOPED_TRACE(std::string(m.label));
        EXPECT_FALSE(m.cmd_port.empty());
        // A GPS port and its restart entry come as a pair: both set or both missing.
        EXPECT_EQ(m.gps_port.empty(), m.gps_restart == nullptr);
        bool has_data = !m.data_port.empty() || (m.flags & pw::kDataInCmdPort);
        // A model with data, on a port of its own or through the command port, must name settings,
        // and one without data must name none.
        EXPECT_EQ(has_data, m.settings != pw::net_set::none);
        if (has_data) {
            EXPECT_NE(pw::find_net_settings(m.settings), nullptr);
        }
    }
}

TEST(NetSettings, VariantsDifferFromQmiOnlyWhereIntended)
{
    const pw::net_settings* qmi = pw::find_net_settings(pw::net_set::qmi);
    ASSERT_NE(qmi, nullptr);
    struct variant {
        pw::net_set id;
        const char* proto;
        const char* device;
    };
    for (const variant& v : {variant{pw::net_set::ncm, "ncm", "/dev/modem_data"},
                             variant{pw::net_set::qmi2, "qmi2", "/dev/cdc-wdm0"}}) {
        SCOPED_TRACE(v.proto);
        const pw::net_settings* s = pw::find_net_settings(v.id);
        ASSERT_NE(s, nullptr);
        // Starts from the qmi options and overwrites the two that may differ; any other option
        // that is changed, extra or missing breaks the equality.
        options want = as_map(qmi->second);
        want["proto"] = v.proto;
        want["device"] = v.device;
        EXPECT_EQ(as_map(s->second), want);
        EXPECT_EQ(as_map(s->first), as_map(qmi->first));
        // Same option order as qmi.
        ASSERT_EQ(s->second.options.size(), qmi->second.options.size());
        for (size_t i = 0; i < s->second.options.size(); ++i) {
            EXPECT_STREQ(s->second.options[i].option, qmi->second.options[i].option);
        }
    }
}

TEST(NetSettings, SectionsAndNoRepeatedOption)
{
    struct names {
        pw::net_set id;
        const char* first;
        const char* second;
    };
    for (const names& n :
         {names{pw::net_set::g3, "wan2", "ppp"}, names{pw::net_set::qmi, "wan2", "ppp"},
          names{pw::net_set::ncm, "wan2", "ppp"}, names{pw::net_set::ndis, "wan2", "ppp"},
          names{pw::net_set::qmi2, "wan2", "ppp"}, names{pw::net_set::usb, "wan4", "ppp_usb"}}) {
        const pw::net_settings* s = pw::find_net_settings(n.id);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->first.name, n.first);
        EXPECT_STREQ(s->second.name, n.second);
        for (const pw::net_section* sec : {&s->first, &s->second}) {
            // A repeated option collapses in the map: seven entries with one repeat would give 6
            // against 7.
            EXPECT_EQ(as_map(*sec).size(), sec->options.size()) << sec->name;
        }
    }
    EXPECT_EQ(pw::find_net_settings(pw::net_set::none), nullptr);
}

}  // namespace
