// The link's byte tally: UTC days and months roll over (and a clock set back never wipes a
// count), the socket's counters add only what grew, the file line reads back exactly and
// nothing else passes for one, and the budget warns once at 80 % and once past 100 %.
#include <gtest/gtest.h>

#include <string>

#include "gateway/cloud/link_bytes.h"

namespace {

constexpr int64_t jan31_2027_2359 = 1801439940;  // 2027-01-31 23:59:00 UTC
constexpr int64_t feb1_2027_0001 = jan31_2027_2359 + 120;
constexpr int64_t feb2_2027_0001 = feb1_2027_0001 + 86400;

TEST(LinkBytes, TotalIsPayloadPlusHeadersPerSegment)
{
    EXPECT_EQ(period_total({100, 50, 3, 2}), 150u + 5 * 52);
    EXPECT_EQ(period_total({}), 0u);
}

TEST(LinkBytes, DaysAndMonthsRollOverInUtc)
{
    byte_tally t;
    tally_add(t, {1000, 10, 1, 1}, jan31_2027_2359);
    tally_add(t, {1000, 10, 1, 1}, jan31_2027_2359 + 30);
    EXPECT_EQ(t.today.sent, 2000u);
    EXPECT_EQ(t.this_month.sent, 2000u);
    t.warned = true;
    tally_add(t, {5, 0, 0, 0}, feb1_2027_0001);  // a new day and a new month
    EXPECT_EQ(t.today.sent, 5u);
    EXPECT_EQ(t.this_month.sent, 5u);
    EXPECT_FALSE(t.warned) << "the month's warning is the month's";
    tally_add(t, {7, 0, 0, 0}, feb2_2027_0001);  // a new day of the same month
    EXPECT_EQ(t.today.sent, 7u);
    EXPECT_EQ(t.this_month.sent, 12u);
    // The clock set back a month (a modem time not yet taken): still counted, nothing wiped.
    tally_add(t, {1, 0, 0, 0}, jan31_2027_2359);
    EXPECT_EQ(t.today.sent, 8u);
    EXPECT_EQ(t.this_month.sent, 13u);
    // 1970 after a power cut without a clock: the same.
    tally_add(t, {1, 0, 0, 0}, 5);
    EXPECT_EQ(t.this_month.sent, 14u);
}

TEST(LinkBytes, SocketCountersAddWhatGrewAndANewConnectionStartsAtZero)
{
    tcp_sample last;
    byte_period d = sample_delta(last, {100, 40, 3, 2});
    EXPECT_EQ(period_total(d), 140u + 5 * 52);
    d = sample_delta(last, {100, 40, 3, 2});
    EXPECT_EQ(period_total(d), 0u) << "looked at twice, counted once";
    d = sample_delta(last, {150, 45, 4, 3});
    EXPECT_EQ(d.sent, 50u);
    EXPECT_EQ(d.received, 5u);
    EXPECT_EQ(d.segs_out, 1u);
    // Another connection on the same descriptor number: its counters are all new.
    d = sample_delta(last, {30, 20, 2, 2});
    EXPECT_EQ(d.sent, 30u);
    EXPECT_EQ(d.received, 20u);
    EXPECT_EQ(d.segs_in, 2u);
}

TEST(LinkBytes, FileLineReadsBackAndNothingElsePasses)
{
    byte_tally t;
    tally_add(t, {123456789012ull, 42, 7, 9}, jan31_2027_2359);
    t.today = {1, 2, 3, 4};
    t.warned = true;
    std::string line = tally_text(t);
    std::optional<byte_tally> back = tally_parse(line);
    ASSERT_TRUE(back);
    EXPECT_EQ(tally_text(*back), line);
    EXPECT_EQ(back->this_month.sent, 123456789012ull);
    EXPECT_TRUE(back->warned);
    EXPECT_FALSE(back->over);
    const std::string bad[] = {
        "",
        line.substr(0, line.size() - 1),                     // no newline: cut
        line.substr(0, line.size() / 2),                     // cut
        line + "x",                                          // trailing bytes
        "ferrox-link-bytes 2" + line.substr(19),             // another version
        std::string(line).replace(line.size() - 4, 1, "2"),  // a flag of 2
        "ferrox-link-bytes 1 -3 1 0 0 0 0 0 0 0 0 0 0\n",    // no day
        "ferrox-link-bytes 1 1 1 +1 0 0 0 0 0 0 0 0 0\n",    // not as written
        "ferrox-link-bytes 1 1 1 01 0 0 0 0 0 0 0 0 0\n",    // not as written
    };
    for (const std::string& b : bad)
        EXPECT_FALSE(tally_parse(b)) << b;
}

TEST(LinkBytes, BudgetWarnsOnceAt80AndOnceOver100)
{
    const uint64_t budget = 1000000;
    struct row {
        uint64_t used;
        budget_step step;
    };
    // Payload bytes only (no segments): the total is `used`.
    const row rows[] = {
        {500000, budget_step::none},  {800000, budget_step::none},  {800001, budget_step::warn},
        {900000, budget_step::none},  {1000000, budget_step::none}, {1000001, budget_step::over},
        {2000000, budget_step::none},
    };
    byte_tally t;
    tally_roll(t, jan31_2027_2359);
    for (const row& r : rows) {
        t.this_month = {r.used, 0, 0, 0};
        EXPECT_EQ(budget_check(t, budget), r.step) << r.used;
    }
    // Straight past 100 %: over at once, no warning after it.
    byte_tally u;
    u.this_month = {1500000, 0, 0, 0};
    EXPECT_EQ(budget_check(u, budget), budget_step::over);
    EXPECT_EQ(budget_check(u, budget), budget_step::none);
    // No budget: nothing ever.
    byte_tally v;
    v.this_month = {UINT64_MAX / 8, 0, 0, 0};
    EXPECT_EQ(budget_check(v, 0), budget_step::none);
    // A new month starts over.
    tally_roll(t, feb1_2027_0001);
    t.this_month = {800001, 0, 0, 0};
    EXPECT_EQ(budget_check(t, budget), budget_step::warn);
}

}  // namespace
