#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "gateway/app/collector.h"
#include "gateway/records/records.h"
#include "platform/socket_man/socket_man.h"
#include "tests/support/fake_daemon.h"

namespace {

using replies = std::map<std::string, std::string>;

std::string temp_dir()
{
    char tmpl[] = "/tmp/collector-XXXXXX";
    return mkdtemp(tmpl) ? tmpl : "/tmp";
}

struct Collector : ::testing::Test {
    std::string dir = temp_dir();
    fake_daemon celld{dir + "/celld.sock"};
    fake_daemon locd{dir + "/locd.sock"};
    void SetUp() override
    {
        socket_man_set_paths_for_tests(celld.path.c_str(), locd.path.c_str());
        extra_data = extra_data_record{};
    }
    void TearDown() override
    {
        celld.stop();
        locd.stop();
        socket_man_set_paths_for_tests(nullptr, nullptr);
        rmdir(dir.c_str());
        extra_data = extra_data_record{};
    }
    // A daemon given no replies at all is left absent.
    void run_daemons(const replies& cell, const replies& loc)
    {
        celld.replies = cell;
        locd.replies = loc;
        if (!cell.empty()) {
            ASSERT_TRUE(celld.start());
        }
        if (!loc.empty()) {
            ASSERT_TRUE(locd.start());
        }
    }
};

struct collect_case {
    const char* name;
    int quec_services;
    replies cell;
    replies loc;
    const char* signal_strength;
    const char* network_type;
    const char* lat;
    const char* lon;
};

void fill_stale()
{
    for (char* text :
         {extra_data.signal_strength, extra_data.network_type, extra_data.lat, extra_data.lon})
        std::memset(text, 'Q', EXTRA_TEXT_SIZE);
}

replies cell_answers(const std::string& ss, const std::string& nt, int nt_status = 0)
{
    return {{"signal_quality", daemon_reply(0, ss)}, {"conntype", daemon_reply(nt_status, nt)}};
}

replies with_loc(replies r, const std::string& loc)
{
    r["quec_loc"] = daemon_reply(0, loc);
    return r;
}

replies gps(const std::string& text, int status = 0)
{
    return {{"gps_query 1 2", daemon_reply(status, text)}};
}

TEST_F(Collector, CollectsRadioAndPosition)
{
    const collect_case cases[] = {
        {"plain answers", 0, cell_answers("23", "LTE"), gps("60.1699\n24.9384"), "23", "LTE",
         "60.1699", "24.9384"},
        {"line ends are cut", 0, cell_answers("23\n", "LTE\r\n"), gps("60.1699\n24.9384\n"), "23",
         "LTE", "60.1699", "24.9384"},
        {"20 characters keep 15", 0, cell_answers("12345678901234567890", "ABCDEFGHIJKLMNOPQRST\n"),
         gps("60.1234567890123456\n24.1234567890123456"), "123456789012345", "ABCDEFGHIJKLMNO",
         "60.123456789012", "24.123456789012"},
        {"failed conntype keeps signal", 0, cell_answers("17", "no service", 1), gps("60.1\n24.9"),
         "17", "N/A", "60.1", "24.9"},
        {"garbage from celld",
         0,
         {{"signal_quality", "what?\n"}, {"conntype", daemon_reply(0, "LTE")}},
         gps("60.1\n24.9"),
         "N/A",
         "N/A",
         "60.1",
         "24.9"},
        {"absent celld", 0, {}, gps("60.1\n24.9"), "N/A", "N/A", "60.1", "24.9"},
        {"single gps line", 0, cell_answers("23", "LTE"), gps("60.1699\n"), "23", "LTE", "60.1699",
         "N/A"},
        {"leading empty gps lines", 0, cell_answers("23", "LTE"), gps("\n\n60.1\n\n24.9"), "23",
         "LTE", "60.1", "24.9"},
        {"failed gps query", 0, cell_answers("23", "LTE"), gps("60.1\n24.9", 2), "23", "LTE", "N/A",
         "N/A"},
        {"empty gps answer", 0, cell_answers("23", "LTE"), gps(""), "23", "LTE", "N/A", "N/A"},
        {"absent locd", 0, cell_answers("23", "LTE"), {}, "23", "LTE", "N/A", "N/A"},
        {"quec locator", 1, with_loc(cell_answers("23", "LTE"), "24.9384\n60.1699"), gps("1\n2"),
         "23", "LTE", "60.1699", "24.9384"},
        {"quec locator empty", 1, with_loc(cell_answers("23", "LTE"), ""), gps("1\n2"), "23", "LTE",
         "N/A", "N/A"},
        {"quec position cut to 15", 1,
         with_loc(cell_answers("23", "LTE"), "24.93840000000000\n60.16990000000000"), gps("1\n2"),
         "23", "LTE", "60.169900000000", "24.938400000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fill_stale();  // stale bytes must not survive
        extra_data.quec_services = c.quec_services;
        run_daemons(c.cell, c.loc);
        collect_extra_data();
        EXPECT_STREQ(extra_data.signal_strength, c.signal_strength);
        EXPECT_STREQ(extra_data.network_type, c.network_type);
        EXPECT_STREQ(extra_data.lat, c.lat);
        EXPECT_STREQ(extra_data.lon, c.lon);
        if (c.quec_services) {
            EXPECT_TRUE(locd.received().empty()) << "GPS daemon asked in locator mode";
        } else if (!c.loc.empty()) {
            EXPECT_EQ(locd.received(), std::vector<std::string>{"gps_query 1 2"});
        }
        celld.stop();
        locd.stop();
        celld.stopping = locd.stopping = false;
        celld.queries.clear();
        locd.queries.clear();
    }
}

TEST_F(Collector, TextsAreZeroFilledAndTerminated)
{
    run_daemons(cell_answers("7\nrest", "3G"), gps("1.5\n2.5"));
    fill_stale();
    extra_data.quec_services = 0;
    collect_extra_data();
    for (const char* text :
         {extra_data.signal_strength, extra_data.network_type, extra_data.lat, extra_data.lon}) {
        for (size_t i = std::strlen(text); i < EXTRA_TEXT_SIZE; ++i)
            EXPECT_EQ(text[i], '\0') << "byte " << i << " of \"" << text << "\"";
    }
}

TEST_F(Collector, HungDaemonNeverHoldsThePollersLock)
{
    // Every poller takes the lock at the start of its cycle: a daemon that hangs must not
    // hold them up, so the lock is free all through the queries.
    celld.silent.insert("signal_quality");
    run_daemons({{"conntype", daemon_reply(0, "LTE")}}, gps("60.1\n24.9"));
    std::memcpy(extra_data.signal_strength, "old", 4);
    auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::thread collector([&] {
        collect_extra_data();
        done = true;
    });
    int probes = 0, busy = 0;
    for (int i = 0; i < 500 && !done; ++i) {  // bounded: 500 x 5 ms
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto asked = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> hold(extra_data_mutex);
            // Whole texts only: the old snapshot or the new one, never a mix in progress.
            const std::string ss = extra_data.signal_strength;
            EXPECT_TRUE(ss == "old" || ss == "N/A") << ss;
        }
        ++probes;
        if (std::chrono::steady_clock::now() - asked > std::chrono::milliseconds(100))
            ++busy;
    }
    collector.join();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GT(probes, 10) << "the silent query should take a while";
    EXPECT_EQ(busy, 0) << "a poller waited for the lock while a daemon hung";
    EXPECT_LT(took, std::chrono::seconds(5));
    // The silent query poisons the connection: conntype is not booked with a late answer.
    EXPECT_STREQ(extra_data.signal_strength, "N/A");
    EXPECT_STREQ(extra_data.network_type, "N/A");
    EXPECT_STREQ(extra_data.lat, "60.1");
    EXPECT_STREQ(extra_data.lon, "24.9");
}

}  // namespace
