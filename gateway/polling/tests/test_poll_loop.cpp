// The poll loop over a scripted backend: the schedule, the alert changes and their codes,
// GET_DATA and what is handed to publish, without a PLC or a broker.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/polling/backend.h"
#include "gateway/polling/defaults.h"
#include "gateway/polling/poll_loop.h"

namespace {

// What the scripted PLC answers; the exchanges take the next item of their list per call.
struct script {
    std::vector<tag_value> tags;
    std::vector<alert_bit> alerts;
    std::size_t tag_at = 0, alert_at = 0;
    int opens = 0;
    long failed_length = 0;  // what a failed tag exchange got back: 0 none, > 0 a bad reply
};
script plc_script;
std::vector<std::string> published;

bool open_ok(const plc_config&, plc_way& way)
{
    ++plc_script.opens;
    way.fd = 99;
    return true;
}
void close_noop(plc_way&) {}
tag_value next_tag(const plc_config&, exchange_state& st, int fd, int)
{
    EXPECT_EQ(fd, 99);
    tag_value v = plc_script.tag_at < plc_script.tags.size() ? plc_script.tags[plc_script.tag_at++]
                                                             : std::nullopt;
    note_reply(st, v ? 8 : plc_script.failed_length, v.has_value());
    return v;
}
alert_bit next_alert(const plc_config&, exchange_state&, int, int)
{
    return plc_script.alert_at < plc_script.alerts.size() ? plc_script.alerts[plc_script.alert_at++]
                                                          : std::nullopt;
}
bool no_write(const plc_config&, int, int, const char*)
{
    return false;
}
number_kind no_kind(const plc_config&, const tag_config&)
{
    return number_kind::none;
}
void keep(std::string payload, plc_config&)
{
    published.push_back(std::move(payload));
}

const backend scripted{
    .name = "scripted",
    .kind = plc_kind::ferrox_tcp,  // a TCP kind: the shared schedule, no line lock
    .open = open_ok,
    .close = close_noop,
    .read_tag = next_tag,
    .read_alert = next_alert,
    .write_tag = no_write,
    .write_kind = no_kind,
};

struct fixture : ::testing::Test {
    std::unique_ptr<plc_config> plc = create_plc_config();
    void SetUp() override
    {
        plc_script = script{};
        published.clear();
        plc->shared.tags_period = 5;
        plc->shared.alarms_period = 10;
    }
    void add_tag(const char* id)
    {
        plc->tags[plc->tag_count] = create_tag_config();
        plc->tags[plc->tag_count++]->tag_id = id;
    }
    void add_alert(const char* index, const char* severity)
    {
        plc->alarm_tags[plc->alarm_tag_count] = create_alert_config();
        plc->alarm_tags[plc->alarm_tag_count]->index = index;
        plc->alarm_tags[plc->alarm_tag_count++]->severity = severity;
    }
    bool has(std::size_t cycle, const std::string& entry) const
    {
        return cycle < published.size() && published[cycle].find(entry) != std::string::npos;
    }
};

using PollLoop = fixture;

// A cycle's moment: the schedule counts the monotonic seconds, the health shows the wall
// clock's, which here runs far from it (as it does on a router).
constexpr int64_t WALL_BASE = 1797000000;
moment at(int64_t mono)
{
    return moment{WALL_BASE + mono, mono};
}

}  // namespace

TEST_F(PollLoop, EachPassSetsItsNextTimeAndIsDueExactlyThen)
{
    add_tag("t");
    add_alert("a", "MAJOR");
    poller p(*plc, scripted, keep);
    plc_script.tags = {"1"};
    plc_script.alerts = {1};
    run_cycle(p, at(1000));
    EXPECT_EQ(p.next_tag.load(), 1005);
    EXPECT_EQ(p.next_alert.load(), 1010);
    // Due at the very second, not one later: a late schedule drifts every period.
    EXPECT_FALSE(is_due(5, 1004, p.next_tag));
    EXPECT_TRUE(is_due(5, 1005, p.next_tag));
    EXPECT_FALSE(is_due(0, 1005, p.next_tag));
    EXPECT_FALSE(is_due(-1, 2000, p.next_tag));
    // A cycle with only the tags due leaves the alert schedule alone.
    plc_script.tags.push_back("2");
    run_cycle(p, at(1005));
    EXPECT_EQ(p.next_tag.load(), 1010);
    EXPECT_EQ(p.next_alert.load(), 1010);
    ASSERT_EQ(published.size(), 2u);
    EXPECT_TRUE(has(1, "\"tag.t\":2"));
    EXPECT_FALSE(has(1, "alert.a"));
}

// A shorter period that comes in (the shadow's answer replacing a saved 1 h period, which
// re-bases no next time) takes effect within that period.
TEST(PollSchedule, ANextTimeIsPulledInToOnePeriodFromNowAtMost)
{
    const struct {
        int period;
        int64_t next;
        int64_t expected;
    } cases[] = {
        {5, 3700, 1005},  // a pass an old hour away: due one new period on
        {5, 1005, 1005},  // exactly one period ahead stays
        {5, 1003, 1003},  // sooner stays: nothing is put off
        {5, 0, 0},        // never polled: due at once
        {0, 9000, 9000},  // a period that is off leaves its next time alone
        {-1, 9000, 9000},
    };
    for (const auto& c : cases) {
        std::atomic<int64_t> next{c.next};
        keep_within_period(c.period, 1000, next);
        EXPECT_EQ(next.load(), c.expected) << c.period << " " << c.next;
    }
}

TEST(PollSchedule, ThePauseEndsJustAfterTheNextSecondBegins)
{
    const struct {
        int64_t clock_ms;
        int64_t pause_ms;
    } cases[] = {
        {0, 5},    {4, 1},     {5, 1000},
        {6, 999},  {500, 505}, {999, 6},
        {1004, 1}, {-1, 6},    {1766000000123, 882},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pause_to_next_second(c.clock_ms).count(), c.pause_ms) << c.clock_ms;
}

// The loop's looks and passes on a simulated clock: whatever the phase of the start and
// however long a pass takes (under a second), passes of a 2 s period start 2 s apart, give
// or take that pass's length, never a second early or late.
TEST(PollSchedule, PassesOfAPeriodComeThatPeriodApartWhereverTheyFallInTheSecond)
{
    for (int64_t start = 0; start < 1000; start += 37) {
        for (int64_t pass_ms : {0, 8, 300, 990}) {
            std::atomic<int64_t> next{0};
            int64_t clock = 1766000000000 + start;
            clock += pause_to_next_second(clock).count();  // the loop's first look
            std::vector<int64_t> starts;
            for (int look = 0; look < 40 && starts.size() < 12; ++look) {
                if (is_due(2, clock / 1000, next)) {
                    starts.push_back(clock);
                    next = clock / 1000 + 2;
                    clock += pass_ms;
                }
                clock += pause_to_next_second(clock).count();
            }
            ASSERT_EQ(starts.size(), 12u) << start << " " << pass_ms;
            for (std::size_t i = 1; i < starts.size(); ++i) {
                const int64_t gap = starts[i] - starts[i - 1];
                EXPECT_NEAR(gap, 2000, SECOND_START_MARGIN_MS) << start << " " << pass_ms;
            }
        }
    }
}

TEST_F(PollLoop, AnAlertIsSentOnlyWhenItsStateChanges)
{
    add_alert("a", "CRITICAL");
    poller p(*plc, scripted, keep);
    plc->shared.tags_period = 0;
    plc_script.alerts = {1, 1, 0, std::nullopt, 0, 1};
    for (int64_t now : {100, 110, 120, 130, 140, 150})
        run_cycle(p, at(now));
    // An empty cycle hands nothing on (TCP kinds publish only cycles with an entry).
    ASSERT_EQ(published.size(), 3u);
    EXPECT_TRUE(has(0, "\"alert.a\":4"));  // first reading: always a change
    EXPECT_TRUE(has(1, "\"alert.a\":0"));  // 1 -> 0 (the second 1 was no change)
    EXPECT_TRUE(has(2, "\"alert.a\":4"));  // 0 -> 1; a failed read and a repeated 0 send nothing
}

TEST_F(PollLoop, UnknownSeverityTakesTheCodeOfThePreviousAlertOfThePoller)
{
    add_alert("a", "MINOR");
    add_alert("b", "SEVERE");  // not one of the four words
    poller p(*plc, scripted, keep);
    plc->shared.tags_period = 0;
    plc_script.alerts = {1, 1};
    run_cycle(p, at(100));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_TRUE(has(0, "\"alert.a\":2"));
    EXPECT_TRUE(has(0, "\"alert.b\":2"));
    // The previous code is the poller's, kept across cycles.
    plc_script.alerts = {0, 0, std::nullopt, 1};
    plc_script.alert_at = 0;
    run_cycle(p, at(110));  // a -> 0, b -> 0: both code 0
    run_cycle(p, at(120));  // a unread, b -> 1: the last code set was 0, so b sends 0
    ASSERT_EQ(published.size(), 3u);
    EXPECT_TRUE(has(2, "\"alert.b\":0"));
}

TEST_F(PollLoop, GetDataRunsBothPassesWhenNothingIsDue)
{
    add_tag("t");
    add_alert("a", "WARNING");
    poller p(*plc, scripted, keep);
    p.next_tag = 5000;
    p.next_alert = 5000;
    plc->shared.getdata_requested = 1;
    plc_script.tags = {"7"};
    plc_script.alerts = {1};
    run_cycle(p, at(1000));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_TRUE(has(0, "\"tag.t\":7"));
    EXPECT_TRUE(has(0, "\"alert.a\":1"));
    EXPECT_EQ(p.next_tag.load(), 1005);  // GET_DATA re-bases the schedule
}

// The health the cloud sees: online at the first valid reply, offline only after two cycles
// in a row without one, the error kept current while offline, `since` moved only when
// online changes, and a cycle that asked nothing changes nothing.
TEST_F(PollLoop, HealthFollowsTheCyclesWithTheirLastError)
{
    add_tag("t");
    plc->shared.alarms_period = 0;
    poller p(*plc, scripted, keep);
    struct step {
        std::optional<std::string> reply;
        long failed_length;
        int online;
        int64_t since;
        const char* error;
        uint32_t changes;
    };
    const step steps[] = {
        {"1", 0, 1, 100, "", 1},                    // first valid reply: online
        {std::nullopt, 0, 1, 100, "", 1},           // one bad cycle is not enough
        {"2", 0, 1, 100, "", 1},                    // and a good one resets the count
        {std::nullopt, 0, 1, 100, "", 1},           //
        {std::nullopt, 0, 0, 140, "no reply", 2},   // second in a row: offline
        {std::nullopt, 0, 0, 140, "no reply", 2},   // no change, nothing to report
        {std::nullopt, 5, 0, 140, "bad reply", 3},  // a new error, same since
        {"3", 0, 1, 170, "", 4},                    // back at the first valid reply
    };
    int64_t now = 100;
    for (const step& s : steps) {
        plc_script.tags = {s.reply};
        plc_script.tag_at = 0;
        plc_script.failed_length = s.failed_length;
        run_cycle(p, at(now));
        plc_health h = plc->shared.health;
        EXPECT_EQ(h.online, s.online) << now;
        EXPECT_EQ(h.since, WALL_BASE + s.since) << now;
        EXPECT_EQ(h.since_mono, s.since) << now;
        EXPECT_STREQ(health_error_text(h.error), s.error) << now;
        EXPECT_EQ(h.changes, s.changes) << now;
        now += 10;
    }
    EXPECT_EQ(plc->shared.cycles.load(), 8u);
    EXPECT_EQ(plc->shared.failed_exchanges.load(), 5u);
    EXPECT_EQ(plc->shared.last_valid_cycle.load(), WALL_BASE + 170);
    EXPECT_EQ(plc->shared.last_valid_mono.load(), 170);
}

TEST(PollHealth, ACycleThatAskedNothingLeavesTheHealthAlone)
{
    auto plc = create_plc_config();
    int in_row = 0;
    note_cycle(*plc, in_row, cycle_result{}, at(10));
    note_cycle(*plc, in_row, cycle_result{}, at(20));
    EXPECT_EQ(plc->shared.health.online, -1);
    EXPECT_EQ(plc->shared.health.changes, 0u);
    EXPECT_EQ(plc->shared.cycles.load(), 2u);
    // A refused connection is a failed cycle of its own, with its own text.
    note_cycle(*plc, in_row, cycle_result{0, 0, health_error::connect_refused}, at(30));
    note_cycle(*plc, in_row, cycle_result{0, 0, health_error::connect_refused}, at(35));
    EXPECT_EQ(plc->shared.health.online, 0);
    EXPECT_EQ(plc->shared.health.since, WALL_BASE + 35);
    EXPECT_STREQ(health_error_text(plc->shared.health.error), "connect refused");
}

TEST(PollHealth, ConnectErrorsNameWhatWentWrong)
{
    const std::pair<int, const char*> cases[] = {
        {ECONNREFUSED, "connect refused"},  {ETIMEDOUT, "connect timed out"},
        {EINPROGRESS, "connect timed out"}, {EHOSTUNREACH, "unreachable"},
        {ENETUNREACH, "unreachable"},       {EACCES, "connect failed"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_STREQ(health_error_text(connect_error_of(error)), text) << error;
}

TEST_F(PollLoop, FailedTagsAreNamedWithTheirReasonOnlyWhenThePlcAsks)
{
    add_tag("t1");
    add_tag("t2");
    add_tag("t3");
    plc->shared.alarms_period = 0;
    poller p(*plc, scripted, keep);
    const std::vector<tag_value> cycle = {tag_failure("timeout"), "5", tag_exception(2)};
    // Off (the default): the payload is today's, the failures are not in it.
    plc_script.tags = cycle;
    run_cycle(p, at(1000));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].substr(published[0].find("\"values\"")), "\"values\":{\"tag.t2\":5}}");
    // On: one "err" object behind the values.
    plc->report_errors = 1;
    plc_script = script{};
    plc_script.tags = cycle;
    run_cycle(p, at(1005));
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[1].substr(published[1].find("\"values\"")),
              "\"values\":{\"tag.t2\":5},\"err\":{\"tag.t1\":\"timeout\",\"tag.t3\":\"exception "
              "02\"}}");
    // Every tag failed: the errors alone are published; with it off, nothing is.
    plc_script = script{};
    plc_script.tags = {tag_failure("crc"), tag_failure("bad reply"), std::nullopt};
    run_cycle(p, at(1010));
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(published[2].substr(published[2].find("\"values\"")),
              "\"values\":{},\"err\":{\"tag.t1\":\"crc\",\"tag.t2\":\"bad reply\"}}");
    plc->report_errors = 0;
    plc_script = script{};
    plc_script.tags = {tag_failure("crc"), tag_failure("crc"), tag_failure("crc")};
    run_cycle(p, at(1015));
    EXPECT_EQ(published.size(), 3u);
}

namespace {
std::string values_of(const std::string& payload)
{
    return payload.substr(payload.find("\"values\""));
}
}  // namespace

// report changed: the first payload is full, then only the tags that moved beyond their
// deadband since the value last sent (not since the last reading, so a slow drift still
// goes out), a full one every full_every_s and after each new connection of the link, and
// nothing at all for a cycle in which nothing changed.
TEST_F(PollLoop, ReportChangedSendsOnlyWhatMovedBeyondItsDeadband)
{
    add_tag("a");  // deadband 0: any other text
    add_tag("b");  // deadband 0.5
    add_tag("c");  // a text
    plc->tags[1]->value.deadband = 0.5;
    plc->shared.alarms_period = 0;
    plc->report_changed = true;
    plc->full_every_s = 30;
    poller p(*plc, scripted, keep);
    struct step {
        int64_t t;
        std::vector<tag_value> tags;
        const char* values;  // nullptr: no payload
    };
    const step steps[] = {
        {1000, {"1", "10.0", "\"x\""}, "\"values\":{\"tag.a\":1,\"tag.b\":10.0,\"tag.c\":\"x\"}}"},
        {1005, {"1", "10.4", "\"x\""}, nullptr},  // b within 0.5 of the 10.0 sent
        {1010, {"2", "10.5", "\"x\""}, "\"values\":{\"tag.a\":2}}"},  // 0.5 is not beyond
        {1015, {"2", "10.6", "\"y\""}, "\"values\":{\"tag.b\":10.6,\"tag.c\":\"y\"}}"},
        {1020, {"2", "null", "\"y\""}, "\"values\":{\"tag.b\":null}}"},  // a number lost
        {1025, {"2", "null", "\"y\""}, nullptr},
        // 30 s after the first full one: full again.
        {1030, {"2", "null", "\"y\""}, "\"values\":{\"tag.a\":2,\"tag.b\":null,\"tag.c\":\"y\"}}"},
        {1035, {"2", "1e400", "\"y\""}, "\"values\":{\"tag.b\":1e400}}"},
    };
    size_t sent = 0;
    for (const step& s : steps) {
        plc_script = script{};
        plc_script.tags = s.tags;
        run_cycle(p, at(s.t));
        if (s.values) {
            ASSERT_EQ(published.size(), ++sent) << s.t;
            EXPECT_EQ(values_of(published.back()), s.values) << s.t;
        } else {
            EXPECT_EQ(published.size(), sent) << s.t << ": nothing changed, nothing sent";
        }
    }
    // A new connection of the link: the next payload is full.
    ++mqtt_settings.sessions;
    plc_script = script{};
    plc_script.tags = {"2", "1e400", "\"y\""};
    run_cycle(p, at(1040));
    ASSERT_EQ(published.size(), sent + 1);
    EXPECT_EQ(values_of(published.back()),
              "\"values\":{\"tag.a\":2,\"tag.b\":1e400,\"tag.c\":\"y\"}}");
    // GET_DATA asks for the values: full.
    plc->shared.getdata_requested = 1;
    plc_script = script{};
    plc_script.tags = {"2", "1e400", "\"y\""};
    run_cycle(p, at(1041));
    ASSERT_EQ(published.size(), sent + 2);
    EXPECT_EQ(values_of(published.back()),
              "\"values\":{\"tag.a\":2,\"tag.b\":1e400,\"tag.c\":\"y\"}}");
}

// report all (the default) sends every value every cycle, as always.
TEST_F(PollLoop, ReportAllSendsEveryValueEveryCycle)
{
    add_tag("a");
    plc->shared.alarms_period = 0;
    poller p(*plc, scripted, keep);
    for (int64_t t : {1000, 1005, 1010}) {
        plc_script = script{};
        plc_script.tags = {"1"};
        run_cycle(p, at(t));
    }
    ASSERT_EQ(published.size(), 3u);
    for (const std::string& pl : published)
        EXPECT_EQ(values_of(pl), "\"values\":{\"tag.a\":1}}");
}
