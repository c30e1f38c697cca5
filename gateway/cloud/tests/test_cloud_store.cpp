// Each PLC's telemetry store: bounded by bytes with the oldest dropped first, in-flight
// payloads re-queued unchanged and in order after a lost connection; and the spool's
// record format with torn and damaged tails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/cloud/cloud_link.h"
#include "gateway/cloud/telemetry_store.h"

namespace {

using texts = std::vector<std::string>;

// Runs payloads through a plc_store and compares texts, byte count and drop count after each
// scenario. store_push adds to the waiting payloads, store_take moves the oldest of them in flight
// under a message id, store_confirm removes it by that id, and store_requeue puts the unconfirmed
// ones back in front. The spool tests join records made by spool_record with damaged tails and
// check how far parse_spool reads. Spool file names and the telemetry topic are checked at the
// end.
stored_payload item(const std::string& text)
{
    static uint64_t seq = 0;
    return stored_payload{text, ++seq};
}

TEST(TelemetryStore, BoundedByBytesOldestWaitingDroppedFirst)
{
    struct row {
        const char* name;
        texts before;     // pushed first
        int taken;        // of those, moved in flight
        std::string add;  // then pushed
        size_t limit;
        int dropped;
        texts after;  // store_contents
    };
    // In the row with the big payload, 8 waiting bytes and 7 new ones exceed 9; dropping aa, bb
    // and cc leaves 2 + 7 = 9, which just fits. With two payloads in flight, only cccc can go: 16
    // bytes become 12.
    const row rows[] = {
        {"fits", {"aaaa", "bbbb"}, 0, "cccc", 12, 0, {"aaaa", "bbbb", "cccc"}},
        {"one over: the oldest goes",
         {"aaaa", "bbbb", "cccc"},
         0,
         "dddd",
         12,
         1,
         {"bbbb", "cccc", "dddd"}},
        {"a big one pushes out several",
         {"aa", "bb", "cc", "dd"},
         0,
         "eeeeeee",
         9,
         3,
         {"dd", "eeeeeee"}},
        {"in-flight payloads are never dropped",
         {"aaaa", "bbbb", "cccc"},
         2,
         "dddd",
         12,
         1,
         {"aaaa", "bbbb", "dddd"}},
        {"only in flight left: stored over the bound",
         {"aaaa", "bbbb"},
         2,
         "cccc",
         8,
         0,
         {"aaaa", "bbbb", "cccc"}},
        {"larger than the whole bound: kept alone", {"aa"}, 0, "zzzzzzzzzz", 4, 1, {"zzzzzzzzzz"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        plc_store s;
        // The setup uses a bound of 1 MiB, so the drops counted later come from the one push under
        // test.
        for (const auto& t : r.before)
            EXPECT_EQ(store_push(s, item(t), 1 << 20), 0);
        for (int i = 0; i < r.taken; ++i)
            store_take(s, 100 + i);
        EXPECT_EQ(store_push(s, item(r.add), r.limit), r.dropped);
        EXPECT_EQ(store_contents(s), r.after);
        // Payloads in flight still count towards the bytes held, so the sum runs over all the
        // expected contents.
        size_t bytes = 0;
        for (const auto& t : r.after)
            bytes += t.size();
        EXPECT_EQ(s.bytes, bytes);
        EXPECT_EQ(s.dropped, r.dropped);
    }
}

TEST(TelemetryStore, DropsAddUpOverAnEpisode)
{
    plc_store s;
    for (int i = 0; i < 100; ++i)
        store_push(s, item("p" + std::to_string(1000 + i)), 50);  // 5-byte payloads, 10 fit
    // The count adds up over pushes: of p1000 to p1099 the last ten stay, and each of the other 90
    // was dropped once.
    EXPECT_EQ(s.dropped, 90);
    EXPECT_EQ(store_contents(s).front(), "p1090");
    EXPECT_EQ(store_contents(s).back(), "p1099");
}

TEST(TelemetryStore, LostConnectionRequeuesUnconfirmedInOrderAndUnchanged)
{
    plc_store s;
    for (const char* t : {"t1", "t2", "t3", "t4", "t5"})
        store_push(s, item(t), 1 << 20);
    // t1, t2 and t3 go in flight as 7, 8 and 9, while t4 and t5 keep waiting.
    store_take(s, 7);
    store_take(s, 8);
    store_take(s, 9);
    // Confirmations may come in any order; an unknown id is not ours.
    EXPECT_TRUE(store_confirm(s, 8));
    // The first confirmation removed the payload, so its id is unknown the second time.
    EXPECT_FALSE(store_confirm(s, 8));
    EXPECT_FALSE(store_confirm(s, 42));
    store_requeue(s);
    EXPECT_TRUE(s.in_flight.empty());
    // t1 and t3 return ahead of t4, which keeps the original order; t2 was confirmed and stays
    // gone.
    EXPECT_EQ(store_contents(s), (texts{"t1", "t3", "t4", "t5"}));
    // Ids belong to the lost connection, so a requeued payload must not keep its old one.
    for (const auto& p : s.waiting)
        EXPECT_EQ(p.mid, 0);
    // Sent again on the new connection: same bytes, same order, each once.
    texts sent;
    for (int mid = 1; !s.waiting.empty(); ++mid) {
        sent.push_back(s.waiting.front().text);
        store_take(s, mid);
        EXPECT_TRUE(store_confirm(s, mid));
    }
    EXPECT_EQ(sent, (texts{"t1", "t3", "t4", "t5"}));
    EXPECT_EQ(s.bytes, 0u);
}

TEST(Spool, RecordsRoundTripAndDamagedTailsAreCutOff)
{
    // Each of these payloads is 8 bytes long and follows an 8-byte header, so a record takes 16
    // bytes.
    const std::string good = spool_record("{\"ts\":1}") + spool_record("{\"ts\":2}");
    std::string bad_crc = spool_record("{\"ts\":3}");
    bad_crc[5] ^= 0x40;
    std::string bad_byte = spool_record("{\"ts\":3}");
    // Changes the payload but not the header, so the stored checksum no longer matches.
    bad_byte.back() ^= 1;
    struct row {
        const char* name;
        std::string tail;
        size_t payloads_after_good;  // records of the tail that still count
    };
    // Cutting at 5 bytes ends inside the header, cutting at 12 leaves half the payload. Reading
    // stops at the first bad record: the sound one after the eight zero bytes is not counted.
    const row rows[] = {
        {"clean end", "", 0},
        {"torn header", spool_record("{\"ts\":3}").substr(0, 5), 0},
        {"torn payload", spool_record("{\"ts\":3}").substr(0, 12), 0},
        {"garbage", std::string("\xff\xff\xff\x7f garbage garbage", 20), 0},
        {"zero length", std::string(8, '\0') + spool_record("{\"ts\":4}"), 0},
        {"checksum wrong", bad_crc, 0},
        {"payload byte flipped", bad_byte, 0},
        {"another good record", spool_record("{\"ts\":3}"), 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        spool_contents c = parse_spool(good + r.tail, 4096);
        ASSERT_EQ(c.payloads.size(), 2 + r.payloads_after_good);
        EXPECT_EQ(c.payloads[0], "{\"ts\":1}");
        EXPECT_EQ(c.payloads[1], "{\"ts\":2}");
        // The good part and the tail together must account for every input byte.
        EXPECT_EQ(c.good_bytes + c.tail_bytes, good.size() + r.tail.size());
        EXPECT_EQ(c.tail_bytes, r.payloads_after_good ? 0 : r.tail.size());
    }
    // A length beyond the bound is damage, not a record to wait for.
    spool_contents big = parse_spool(spool_record(std::string(100, 'x')), 99);
    EXPECT_TRUE(big.payloads.empty());
    EXPECT_EQ(big.tail_bytes, 108u);
}

TEST(Spool, KnownChecksumAndFileNames)
{
    EXPECT_EQ(crc32_of("123456789"), 0xCBF43926u);  // the CRC-32 check value
    EXPECT_EQ(spool_file_name("SN-1_a.b"), "SN-1_a.b.spool");
    // Slashes become underscores, so the name stays a single path component; a serial of only dots
    // gets a leading underscore.
    EXPECT_EQ(spool_file_name("../x/y"), ".._x_y.spool");
    EXPECT_EQ(spool_file_name(""), "_.spool");
    EXPECT_EQ(spool_file_name(".."), "_...spool");
}

TEST(CloudTopics, TelemetryTopicIsCutTo127Characters)
{
    plc_config plc;
    plc.orb_device_id = std::string(100, 'd');
    plc.serial_number = std::string(60, 's');
    // Points at the string inside serial_number, which therefore has to be assigned first.
    plc.orb_asset_serial = &*plc.serial_number;
    std::string t = telemetry_topic(plc);
    // The full topic would have 10 + 100 + 7 + 60 + 4 = 181 characters.
    EXPECT_EQ(t.size(), 127u);
    EXPECT_EQ(t.substr(0, 10), "v1/device/");
    plc.orb_device_id = "dev1";
    EXPECT_EQ(telemetry_topic(plc), "v1/device/dev1/asset/" + std::string(60, 's') + "/tag");
}

}  // namespace
