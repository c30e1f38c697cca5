// Each PLC's telemetry store: bounded by bytes with the oldest dropped first, in-flight
// payloads re-queued unchanged and in order after a lost connection; and the spool's
// format: its header, damaged records skipped one by one, one file name per serial number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/cloud/cloud_link.h"
#include "gateway/cloud/telemetry_store.h"

namespace {

using texts = std::vector<std::string>;

// Numbers run on across all tests in the process, so no two payloads made here share one; checks
// should compare texts, not a particular number.
stored_payload item(const std::string& text)
{
    static uint64_t seq = 0;
    return stored_payload{text, ++seq};
}

TEST(TelemetryStore, BoundedByBytesOldestWaitingDroppedFirst)
{
    struct row {
        const char* name;
        // Everything in before is pushed under a limit of 1 MiB, so only the last push can drop
        // anything.
        texts before;     // pushed first
        int taken;        // of those, moved in flight
        std::string add;  // then pushed
        size_t limit;
        int dropped;
        texts after;  // store_contents
    };
    // Traced for the big one: 8 bytes waiting plus 7 make 15, over 9. Dropping aa leaves 13, bb 11
    // and cc 9, which fits, so three go. With two payloads in flight, the oldest waiting one is
    // cccc, and it goes although aaaa and bbbb are older.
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
        for (const auto& t : r.before)
            EXPECT_EQ(store_push(s, item(t), 1 << 20), 0);
        for (int i = 0; i < r.taken; ++i)
            store_take(s, 100 + i);
        EXPECT_EQ(store_push(s, item(r.add), r.limit), r.dropped);
        EXPECT_EQ(store_contents(s), r.after);
        // The expected sum covers in-flight payloads too: taking one does not free its bytes.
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
    // The first ten pushes fill the 50 bytes and each of the other 90 drops exactly one. Starting
    // at 1000 keeps every text five bytes long.
    EXPECT_EQ(s.dropped, 90);
    EXPECT_EQ(store_contents(s).front(), "p1090");
    EXPECT_EQ(store_contents(s).back(), "p1099");
}

TEST(TelemetryStore, LostConnectionRequeuesUnconfirmedInOrderAndUnchanged)
{
    plc_store s;
    for (const char* t : {"t1", "t2", "t3", "t4", "t5"})
        store_push(s, item(t), 1 << 20);
    // Takes come from the front, so t1, t2 and t3 get the ids 7, 8 and 9 while t4 and t5 stay
    // waiting.
    store_take(s, 7);
    store_take(s, 8);
    store_take(s, 9);
    // Confirmations may come in any order; an unknown id is not ours.
    EXPECT_TRUE(store_confirm(s, 8));
    // A repeated confirmation finds nothing, because the first one already removed t2.
    EXPECT_FALSE(store_confirm(s, 8));
    EXPECT_FALSE(store_confirm(s, 42));
    // The unconfirmed t1 and t3 must go back ahead of t4 and t5; appending them at the end would
    // break the order.
    store_requeue(s);
    EXPECT_TRUE(s.in_flight.empty());
    EXPECT_EQ(store_contents(s), (texts{"t1", "t3", "t4", "t5"}));
    for (const auto& p : s.waiting)
        EXPECT_EQ(p.mid, 0);
    // Sent again on the new connection: same bytes, same order, each once.
    texts sent;
    // Ids start again at 1, so the sending order depends only on the queue and not on the ids of
    // the lost connection.
    for (int mid = 1; !s.waiting.empty(); ++mid) {
        sent.push_back(s.waiting.front().text);
        store_take(s, mid);
        EXPECT_TRUE(store_confirm(s, mid));
    }
    EXPECT_EQ(sent, (texts{"t1", "t3", "t4", "t5"}));
    // Confirming is what gives the bytes back, so the count reaches zero only after the last
    // confirmation.
    EXPECT_EQ(s.bytes, 0u);
}

TEST(Spool, ADamagedRecordCostsOnlyItself)
{
    const std::string r1 = spool_record("{\"ts\":1}"), r2 = spool_record("{\"ts\":2}");
    const std::string r3 = spool_record("{\"ts\":3}"), r4 = spool_record("{\"ts\":4}");
    // Each payload is 8 bytes, so a record is 16: a length in bytes 0 to 3, lowest byte first, a
    // checksum in bytes 4 to 7, then the payload. Byte 0 set to 0x7f claims 127 bytes, while byte
    // 3 set to 0x10 claims over 268 million.
    std::string crc = r2, byte = r2, len = r2, huge = r2;
    crc[5] ^= 0x40;
    byte.back() ^= 1;
    len[0] = char(0x7f);   // longer than what follows
    huge[3] = char(0x10);  // over max_record
    struct row {
        const char* name;
        std::string bytes;
        texts payloads;
        // skipped counts bytes and skips counts unbroken runs of them: "garbage!" and "xx" give 10
        // bytes in 2 runs.
        size_t skipped, skips;
    };
    // Wherever good records follow the damage, they must still be found, even when the damaged
    // length cannot be used to step over it. Eight zero bytes count as damage, not as a record
    // with an empty payload.
    const row rows[] = {
        {"clean", r1 + r2 + r3, {"{\"ts\":1}", "{\"ts\":2}", "{\"ts\":3}"}, 0, 0},
        {"checksum wrong in the middle",
         r1 + crc + r3 + r4,
         {"{\"ts\":1}", "{\"ts\":3}", "{\"ts\":4}"},
         r2.size(),
         1},
        {"payload byte flipped", r1 + byte + r3, {"{\"ts\":1}", "{\"ts\":3}"}, r2.size(), 1},
        {"bogus length",
         r1 + len + r3 + r4,
         {"{\"ts\":1}", "{\"ts\":3}", "{\"ts\":4}"},
         r2.size(),
         1},
        {"length over the bound", huge + r3, {"{\"ts\":3}"}, r2.size(), 1},
        {"zero length", std::string(8, '\0') + r1, {"{\"ts\":1}"}, 8, 1},
        {"torn header at the end", r1 + r3.substr(0, 5), {"{\"ts\":1}"}, 5, 1},
        {"torn payload at the end", r1 + r3.substr(0, 12), {"{\"ts\":1}"}, 12, 1},
        {"garbage between",
         r1 + "garbage!" + r3 + "xx" + r4,
         {"{\"ts\":1}", "{\"ts\":3}", "{\"ts\":4}"},
         10,
         2},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        spool_contents c = parse_spool(r.bytes, 4096);
        EXPECT_EQ(c.payloads, r.payloads);
        EXPECT_EQ(c.skipped, r.skipped);
        EXPECT_EQ(c.skips, r.skips);
        // The loop below indexes both lists, so a mismatch has to end the test here.
        ASSERT_EQ(c.offsets.size(), c.payloads.size());
        // An offset points at the record's 8-byte header, not its payload, so cutting header plus
        // payload out of the input must give the same record again.
        for (size_t i = 0; i < c.offsets.size(); ++i)
            EXPECT_EQ(r.bytes.substr(c.offsets[i], 8 + c.payloads[i].size()),
                      spool_record(c.payloads[i]));
    }
    // Reading from a mark: the records before it are not looked at.
    spool_contents from = parse_spool(r1 + r2 + r3, 4096, r1.size() + r2.size());
    EXPECT_EQ(from.payloads, (texts{"{\"ts\":3}"}));
    EXPECT_EQ(from.skipped, 0u);
}

TEST(Spool, HeaderNamesTheSerialAndHoldsTheMark)
{
    const std::string serial = "SN 1:\xc3\xa9";
    // The mark is larger than 32 bits can hold, so a narrowed field would show up here.
    std::string h = spool_header(serial, 1234567890123ull);
    EXPECT_EQ(h.size(), spool_header_size(serial));
    EXPECT_TRUE(spool_has_header(h));
    // A record follows the header, so the size checked below must come from the header's own
    // fields and not from the end of the input.
    spool_header_fields f = parse_spool_header(h + spool_record("x"));
    EXPECT_TRUE(f.ok);
    EXPECT_TRUE(f.mark_ok);
    EXPECT_EQ(f.serial, serial);
    EXPECT_EQ(f.mark, 1234567890123ull);
    EXPECT_EQ(f.size, h.size());
    // The mark is rewritten in place; its own checksum covers it.
    std::string moved = h;
    // The replacement is as long as the field, so the serial and all records keep their offsets.
    moved.replace(spool_mark_at, 12, spool_mark_bytes(77));
    EXPECT_EQ(parse_spool_header(moved).mark, 77u);
    EXPECT_TRUE(parse_spool_header(moved).mark_ok);
    std::string bad_mark = h;
    // Damage to the mark costs only the mark: the header still parses. Damage to the serial part
    // below rejects the whole header.
    bad_mark[spool_mark_at] ^= 1;
    EXPECT_TRUE(parse_spool_header(bad_mark).ok);
    EXPECT_FALSE(parse_spool_header(bad_mark).mark_ok);
    std::string bad_serial = h;
    bad_serial[h.size() - 6] ^= 1;
    EXPECT_FALSE(parse_spool_header(bad_serial).ok);
    EXPECT_FALSE(parse_spool_header(h.substr(0, h.size() - 1)).ok);
    // A file of the first format starts with a record's length: never the magic.
    EXPECT_FALSE(spool_has_header(spool_record(std::string(100, 'x'))));
}

TEST(Spool, KnownChecksumAndOneFileNamePerSerialNumber)
{
    EXPECT_EQ(crc32_of("123456789"), 0xCBF43926u);  // the CRC-32 check value
    struct row {
        std::string serial, name, old_name;
    };
    // Letters, digits and "-" stay, and other bytes become % and two hex digits. "_" is escaped as
    // well, since the old scheme gave "SN 1" and "SN_1" the same file.
    const row rows[] = {
        {"SN-A", "SN-A.spool", "SN-A.spool"},       {"SN 1", "SN%201.spool", "SN_1.spool"},
        {"SN_1", "SN%5F1.spool", "SN_1.spool"},     {"a.b:c", "a%2Eb%3Ac.spool", "a.b_c.spool"},
        {"../x", "%2E%2E%2Fx.spool", ".._x.spool"}, {"%41", "%2541.spool", "_41.spool"},
        {"\xff", "%FF.spool", "_.spool"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.serial);
        EXPECT_EQ(spool_file_name(r.serial), r.name);
        EXPECT_EQ(old_spool_file_name(r.serial), r.old_name);
    }
    // Long serial numbers: hex, still one-to-one and within NAME_MAX with ".new".
    std::string a(100, ':'), b(100, ':');
    // At three characters per colon the escaped name would need 300 bytes; plain hex needs 200.
    // The leading "%%" cannot begin an escaped name, where two hex digits follow each %.
    b.back() = ';';
    EXPECT_EQ(spool_file_name(a).substr(0, 4), "%%3A");
    EXPECT_NE(spool_file_name(a), spool_file_name(b));
    EXPECT_LE(spool_file_name(a).size() + 4, 255u);
    // The escaped length decides, not the serial's: 200 plain letters still fit as they are.
    EXPECT_EQ(spool_file_name(std::string(200, 'x')), std::string(200, 'x') + ".spool");
}

TEST(CloudTopics, TelemetryTopicIsCutTo127Characters)
{
    plc_config plc;
    plc.orb_device_id = std::string(100, 'd');
    plc.serial_number = std::string(60, 's');
    plc.orb_asset_serial = &*plc.serial_number;
    // Uncut, the topic is 10 + 100 + 7 + 60 + 4 = 181 characters. The cut at 127 leaves ten
    // characters of the serial and loses "/tag".
    std::string t = telemetry_topic(plc);
    EXPECT_EQ(t.size(), 127u);
    EXPECT_EQ(t.substr(0, 10), "v1/device/");
    plc.orb_device_id = "dev1";
    EXPECT_EQ(telemetry_topic(plc), "v1/device/dev1/asset/" + std::string(60, 's') + "/tag");
}

}  // namespace
