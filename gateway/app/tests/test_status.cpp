// The status file's document: written without a json-c tree, it must still be the very
// text json-c prints for it (what --status and the tools that read the file parse), carry
// every record's values, and replace the file whole or not at all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <json-c/json.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "gateway/app/status.h"
#include "gateway/cloud/json_doc.h"
#include "gateway/records/records.h"

namespace {

// json-c's own printing of what `text` parses to, in the form the file has always had.
std::string as_json_c_prints_it(const std::string& text)
{
    json_doc doc(text.c_str());
    if (!doc.obj)
        return "(no JSON)";
    return std::string(json_object_to_json_string_ext(
               doc.obj, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED |
                            JSON_C_TO_STRING_NOSLASHESCAPE)) +
           "\n";
}

std::unique_ptr<plc_config> plc(const char* name, const char* serial, const char* method,
                                const char* model)
{
    auto p = std::make_unique<plc_config>();
    if (name)
        p->name = name;
    if (serial)
        p->serial_number = serial;
    if (method)
        p->communication_method = method;
    if (model)
        p->plc_model = model;
    return p;
}

struct StatusFile : ::testing::Test {
    void TearDown() override { all_plcs_cfg = {}; }
};

TEST_F(StatusFile, NoPlcsIsJsonCsTextWithAnEmptyList)
{
    all_plcs_cfg = {};
    const std::string doc = status_document({1797000000, 5000}, 4321);
    EXPECT_EQ(doc, as_json_c_prints_it(doc));
    json_doc parsed(doc.c_str());
    EXPECT_EQ(json_object_get_int64(json_member(parsed.obj, "time")), 1797000000);
    EXPECT_EQ(json_object_get_int64(json_member(parsed.obj, "monotonic")), 5000);
    EXPECT_EQ(json_object_get_int64(json_member(parsed.obj, "pid")), 4321);
    EXPECT_EQ(json_object_array_length(json_member(parsed.obj, "plcs")), 0u);
}

// Names and serials are the integrator's texts: every kind of byte json-c treats apart.
TEST_F(StatusFile, EveryRecordIsJsonCsTextWithItsOwnValues)
{
    struct row {
        const char* name;
        const char* serial;
        int online;
        health_error error;
    };
    const row rows[] = {
        {"pump \"north\"", "SN-1", 1, health_error::none},
        {"a\\b/c", nullptr, 0, health_error::connect_refused},
        {"tab\there\nnew line\r\b\f", "ctl\x01\x1f\x7f", -1, health_error::none},
        {"Pumpe S\u00fcd \u20ac", "\xff\xfe cut", 0, health_error::no_reply},
        {nullptr, "", 0, health_error::line_busy},
    };
    constexpr int N = sizeof rows / sizeof rows[0];
    static_assert(N < MAX_PLCS, "a slot is left empty");
    std::unique_ptr<plc_config> records[N];
    all_plcs_cfg = {};
    for (int i = 0; i < N; ++i) {
        const row& r = rows[i];
        records[i] =
            plc(r.name, r.serial, i % 2 ? "serial" : "tcp_ip", i < 3 ? "modbus_slave" : "fx5");
        plc_shared& s = records[i]->shared;
        s.health.online = r.online;
        s.health.since = 1797000000 + i;
        s.health.since_mono = 100 + i;
        s.health.error = r.error;
        s.health.periods = static_cast<periods_source>(i % 4);
        s.last_valid_cycle = i == 2 ? 0 : 1797000100 + i;
        s.last_valid_mono = i == 2 ? 0 : 200 + i;
        s.tags_period = i * 5;
        s.alarms_period = -i;
        s.cycles = 1000000007ull * static_cast<uint64_t>(i);
        s.failed_exchanges = static_cast<uint64_t>(i) * 3;
        s.writes_done = 10 + static_cast<uint64_t>(i);
        s.writes_failed = static_cast<uint64_t>(i);
        s.writes_refused = 20 + static_cast<uint64_t>(i);
        s.writes_dropped = 30 + static_cast<uint64_t>(i);
        // Slots with a gap between them: the list follows the slots in order.
        all_plcs_cfg[static_cast<std::size_t>(i < 3 ? i : i + 1)] = records[i].get();
    }
    const std::string doc = status_document({1797000200, 5000}, 77);
    EXPECT_EQ(doc, as_json_c_prints_it(doc));

    json_doc parsed(doc.c_str());
    ASSERT_NE(parsed.obj, nullptr) << doc;
    json_object* plcs = json_member(parsed.obj, "plcs");
    ASSERT_EQ(json_object_array_length(plcs), static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) {
        SCOPED_TRACE(i);
        const row& r = rows[i];
        json_object* p = json_object_array_get_idx(plcs, static_cast<std::size_t>(i));
        json_object* name = json_member(p, "name");
        if (r.name)
            EXPECT_STREQ(json_object_get_string(name), r.name);
        else
            EXPECT_EQ(name, nullptr);
        json_object* serial = json_member(p, "serial_number");
        if (r.serial)
            EXPECT_STREQ(json_object_get_string(serial), r.serial);
        else
            EXPECT_EQ(serial, nullptr);
        EXPECT_STREQ(json_object_get_string(json_member(p, "kind")),
                     i % 2 ? (i < 3 ? "Modbus RTU" : "ferrox serial")
                           : (i < 3 ? "Modbus TCP" : "ferrox TCP"));
        json_object* online = json_member(p, "online");
        if (r.online < 0) {
            EXPECT_EQ(online, nullptr);
            EXPECT_EQ(json_member(p, "since"), nullptr);
        } else {
            EXPECT_EQ(json_object_get_boolean(online), r.online == 1);
            EXPECT_EQ(json_object_get_int64(json_member(p, "since")), 1797000000 + i);
            EXPECT_EQ(json_object_get_int64(json_member(p, "since_monotonic")), 100 + i);
        }
        json_object* periods = json_member(p, "periods");
        if (const char* from = periods_source_text(static_cast<periods_source>(i % 4)))
            EXPECT_STREQ(json_object_get_string(periods), from);
        else
            EXPECT_EQ(periods, nullptr);
        EXPECT_EQ(json_object_get_int(json_member(p, "tags_period")), i * 5);
        EXPECT_EQ(json_object_get_int(json_member(p, "alarms_period")), -i);
        json_object* error = json_member(p, "error");
        if (r.online == 0)
            EXPECT_STREQ(json_object_get_string(error), health_error_text(r.error));
        else
            EXPECT_EQ(error, nullptr);
        json_object* last = json_member(p, "last_valid_cycle");
        if (i == 2) {
            EXPECT_EQ(last, nullptr);
            EXPECT_EQ(json_member(p, "last_valid_monotonic"), nullptr);
        } else {
            EXPECT_EQ(json_object_get_int64(last), 1797000100 + i);
            EXPECT_EQ(json_object_get_int64(json_member(p, "last_valid_monotonic")), 200 + i);
        }
        EXPECT_EQ(json_object_get_int64(json_member(p, "cycles")),
                  static_cast<int64_t>(1000000007ull * static_cast<uint64_t>(i)));
        EXPECT_EQ(json_object_get_int64(json_member(p, "failed_exchanges")), i * 3);
        json_object* writes = json_member(p, "tag_writes");
        EXPECT_EQ(json_object_get_int64(json_member(writes, "done")), 10 + i);
        EXPECT_EQ(json_object_get_int64(json_member(writes, "failed")), i);
        EXPECT_EQ(json_object_get_int64(json_member(writes, "refused")), 20 + i);
        EXPECT_EQ(json_object_get_int64(json_member(writes, "dropped")), 30 + i);
        EXPECT_NE(json_member(json_member(p, "payloads"), "sent"), nullptr);
    }
}

struct temp_dir {
    std::string path;
    temp_dir()
    {
        char name[] = "/tmp/status_test.XXXXXX";
        path = mkdtemp(name) ? name : "";
    }
    ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Long names push the document through the writer's buffer many times over.
TEST_F(StatusFile, TheFileIsTheDocumentWholeAndNothingIsLeftBeside)
{
    std::unique_ptr<plc_config> records[MAX_PLCS];
    for (int i = 0; i < MAX_PLCS; ++i) {
        records[i] = plc(std::string(700 + i * 211, static_cast<char>('a' + i)).c_str(),
                         std::string(300, '"').c_str(), "tcp_ip", "modbus_slave");
        all_plcs_cfg[static_cast<std::size_t>(i)] = records[i].get();
    }
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string path = dir.path + "/status.json";
    ASSERT_TRUE(write_status_file(path.c_str(), {1797000300, 5000}, 99));
    const std::string written = file_text(path);
    EXPECT_EQ(written, status_document({1797000300, 5000}, 99));
    EXPECT_GT(written.size(), 8000u);
    EXPECT_EQ(written, as_json_c_prints_it(written));
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);

    // A second write replaces it.
    all_plcs_cfg = {};
    ASSERT_TRUE(write_status_file(path.c_str(), {1797000301, 5000}, 99));
    EXPECT_EQ(file_text(path), status_document({1797000301, 5000}, 99));
}

TEST_F(StatusFile, AFailedWriteLeavesTheOldFileAndSaysWhy)
{
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string missing = dir.path + "/no/such/dir/status.json";
    errno = 0;
    EXPECT_FALSE(write_status_file(missing.c_str(), {1, 5000}, 1));
    EXPECT_EQ(errno, ENOENT);

    // A write that fails part way (here the file size limit, as a full flash would): the
    // old document stays and no part of the new one is left beside it. In a child, as the
    // limit is the process's.
    const std::string path = dir.path + "/status.json";
    ASSERT_TRUE(write_status_file(path.c_str(), {5, 5000}, 5));
    const std::string before = file_text(path);
    std::unique_ptr<plc_config> big = plc(std::string(5000, 'x').c_str(), "SN", "tcp_ip", "fx5");
    all_plcs_cfg[0] = big.get();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit small{2048, 2048};
        setrlimit(RLIMIT_FSIZE, &small);
        errno = 0;
        const bool ok = write_status_file(path.c_str(), {6, 5000}, 6);
        _exit(ok ? 1 : errno == EFBIG ? 0 : 2);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "1: reported success, 2: another errno";
    EXPECT_EQ(file_text(path), before);
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
}

// ---- --status ----

// A pid file locked as the running gateway locks it, holding `text`.
struct locked_pid_file {
    std::string path;
    int fd = -1;
    locked_pid_file(const std::string& p, const std::string& text) : path(p)
    {
        std::ofstream(path) << text;
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~locked_pid_file()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct printed {
    int status;
    std::string out, err;
};

printed run_print_status(const std::string& pid_path, const std::string& status_path)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = print_status(pid_path.c_str(), status_path.c_str(), false);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

TEST_F(StatusFile, ALockedPidFileWithoutAPidIsAnUnknownPid)
{
    temp_dir dir;
    const std::string status = dir.path + "/status.json";
    const struct {
        const char* name;
        std::string text;
        std::string err;
    } cases[] = {
        {"empty", "",
         "ferrox_master: running (pid unknown) but no status of it in " + status + " yet\n"},
        {"garbage", "pid\n",
         "ferrox_master: running (pid unknown) but no status of it in " + status + " yet\n"},
        {"a pid", "4321\n",
         "ferrox_master: running (pid 4321) but no status of it in " + status + " yet\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        locked_pid_file pid(dir.path + "/ferrox.pid", c.text);
        ASSERT_GE(pid.fd, 0);
        printed p = run_print_status(pid.path, status);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.out, "");
        EXPECT_EQ(p.err, c.err);
    }
}

TEST_F(StatusFile, TheTableShowsControlBytesEscapedAndEveryWriteCounter)
{
    temp_dir dir;
    const std::string status = dir.path + "/status.json";
    std::unique_ptr<plc_config> p = plc("press\x1b[2J\x07", "SN\r1", "tcp_ip", "fx5");
    p->shared.health.online = 0;
    p->shared.health.since = 1797000000;
    p->shared.writes_done = 3;
    p->shared.writes_failed = 4;
    p->shared.writes_refused = 5;
    p->shared.writes_dropped = 6;
    all_plcs_cfg[0] = p.get();
    ASSERT_TRUE(write_status_file(status.c_str(), {1797000000, 5000}, static_cast<int>(getpid())));
    locked_pid_file pid(dir.path + "/ferrox.pid", std::to_string(getpid()) + "\n");
    ASSERT_GE(pid.fd, 0);
    printed out = run_print_status(pid.path, status);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_NE(out.out.find("\nPLC press\\x1b[2J\\x07 (serial SN\\x0d1, "), std::string::npos)
        << out.out;
    EXPECT_NE(out.out.find("  tag writes done 3, failed 4, refused 5, dropped 6\n"),
              std::string::npos)
        << out.out;
    for (char c : out.out)
        EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << int(c);
}

}  // namespace

namespace {

std::unique_ptr<tag_config> tag(const char* id)
{
    auto t = std::make_unique<tag_config>();
    t->tag_id = id;
    return t;
}

std::unique_ptr<alert_config> alarm(const char* index)
{
    auto a = std::make_unique<alert_config>();
    a->index = index;
    return a;
}

}  // namespace

// The last values as the payload wrote them (its "checked UTF-8" strings), in the file by
// json-c's rule, with their read times on both clocks; the alarm states beside them.
TEST_F(StatusFile, LastValuesAndAlarmStatesWithTheirAges)
{
    struct row {
        const char* id;
        const char* json;   // as the payload has it; null: never read
        const char* value;  // what the file's value parses to (its JSON text, plain)
        int64_t read_mono;
    };
    const row rows[] = {
        {"temp", "21.50", "21.50", 7000},
        {"count", "-7", "-7", 9500},
        {"run", "true", "true", 9999},
        {"label", R"("a \"b\" \\ c/\u0001\u007f\ufffd")",
         "\"a \\\"b\\\" \\\\ c/\\u0001\x7f\xef\xbf\xbd\"", 1000},
        {"never", nullptr, nullptr, 0},
    };
    std::unique_ptr<plc_config> p = plc("press", "SN1", "tcp_ip", "modbus_slave");
    int n = 0;
    for (const row& r : rows) {
        p->tags[static_cast<std::size_t>(n)] = tag(r.id);
        if (r.json) {
            note_tag_value(p->shared.values, n, r.json);
            tag_reading& t = p->shared.values.tags[static_cast<std::size_t>(n)];
            t.mono_s = r.read_mono;  // the moment fixed, so the test knows it
            t.wall_s = 1797000000 + n;
        }
        ++n;
    }
    p->tag_count = n;
    p->alarm_tags[0] = alarm("a1");
    p->alarm_tags[1] = alarm("a2");
    p->alarm_tags[2] = alarm("a3");
    p->alarm_tag_count = 3;
    std::array<int, MAX_ALARM_TAGS> states{};
    states.fill(-1);
    states[0] = 1;
    states[1] = 0;
    note_alarm_states(p->shared.values, states, 3);
    all_plcs_cfg[0] = p.get();

    const std::string doc = status_document(moment{1797000100, 10000}, 5);
    EXPECT_EQ(doc, as_json_c_prints_it(doc));
    json_doc parsed(doc.c_str());
    ASSERT_NE(parsed.obj, nullptr) << doc;
    json_object* pl = json_object_array_get_idx(json_member(parsed.obj, "plcs"), 0);
    json_object* tags = json_member(pl, "tags");
    ASSERT_EQ(json_object_array_length(tags), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const row& r = rows[i];
        SCOPED_TRACE(r.id);
        json_object* t = json_object_array_get_idx(tags, i);
        EXPECT_STREQ(json_object_get_string(json_member(t, "tag")), r.id);
        json_object* value = json_member(t, "value");
        if (!r.json) {
            EXPECT_EQ(value, nullptr);
            EXPECT_EQ(json_member(t, "read_at"), nullptr);
            EXPECT_EQ(json_member(t, "read_monotonic"), nullptr);
            continue;
        }
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(json_object_to_json_string_ext(
                         value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE),
                     r.value);
        EXPECT_EQ(json_object_get_int64(json_member(t, "read_at")),
                  1797000000 + static_cast<int64_t>(i));
        EXPECT_EQ(json_object_get_int64(json_member(t, "read_monotonic")), r.read_mono);
    }
    json_object* alarms = json_member(pl, "alarms");
    ASSERT_EQ(json_object_array_length(alarms), 3u);
    EXPECT_EQ(json_object_get_int64(json_member(json_object_array_get_idx(alarms, 0), "state")), 1);
    EXPECT_EQ(json_object_get_int64(json_member(json_object_array_get_idx(alarms, 1), "state")), 0);
    EXPECT_EQ(json_member(json_object_array_get_idx(alarms, 2), "state"), nullptr);
    EXPECT_STREQ(json_object_get_string(json_member(json_object_array_get_idx(alarms, 2), "alarm")),
                 "a3");
}
