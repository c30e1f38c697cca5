// The broker connection's byte counts (link_bytes.h): the tally, its file, the sampling of
// the socket. The tally is written by the network thread and read by the status writer,
// under its own mutex, never held with another lock.
#include "gateway/cloud/link_bytes.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "gateway/records/records.h"
#include "platform/fd/unique_fd.h"
#include "platform/log/log.h"

// Counts the broker connection's traffic per UTC day and month and measures the month against a
// data budget. Each sample reads the socket's running TCP counters, takes the difference to the
// previous sample and adds it to the tally, with an estimated header size per segment in the
// totals. A periodic tick rolls the periods, logs each budget step once a month and saves the
// tally as one text line. Loading replaces the tally in memory, so it belongs before the first
// sample; the first tick loads if nobody has.
uint64_t period_total(const byte_period& p)
{
    return p.sent + p.received + header_estimate_bytes * (p.segs_out + p.segs_in);
}

namespace {

int64_t day_of(int64_t unix_s)
{
    // Rounds down before 1970 too: -1 gives day -1, where plain division would give 0.
    return unix_s >= 0 ? unix_s / 86400 : (unix_s - 86399) / 86400;
}

int64_t month_of(int64_t unix_s)
{
    time_t t = time_t(unix_s);
    struct tm tm {};
    gmtime_r(&t, &tm);
    // Months in one running number, so a new year is just the next month: December 2024 is 24299,
    // January 2025 is 24300.
    return int64_t(tm.tm_year + 1900) * 12 + tm.tm_mon;
}

void add(byte_period& to, const byte_period& d)
{
    to.sent += d.sent;
    to.received += d.received;
    to.segs_out += d.segs_out;
    to.segs_in += d.segs_in;
}

}  // namespace

void tally_roll(byte_tally& t, int64_t unix_s)
{
    const int64_t day = day_of(unix_s);
    const int64_t month = month_of(unix_s);
    // Only a later month starts afresh, so a clock set back does not wipe the total. The budget
    // flags go with the month, which lets its steps be reported again.
    if (month > t.month) {
        t.month = month;
        t.this_month = {};
        t.warned = false;
        t.over = false;
    }
    if (day > t.day) {
        t.day = day;
        t.today = {};
    }
}

void tally_add(byte_tally& t, const byte_period& d, int64_t unix_s)
{
    // Rolls first: added before the roll, these bytes would be wiped with the old period.
    tally_roll(t, unix_s);
    add(t.today, d);
    add(t.this_month, d);
}

namespace {
// Must match the format in tally_text field by field. The closing %n stores how far the scan got
// and does not count as a conversion, so a full line gives 12.
constexpr const char* tally_format =
    "ferrox-link-bytes 1 %" SCNd64 " %" SCNd64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
    " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %d %d\n%n";
}

std::string tally_text(const byte_tally& t)
{
    // The longest line is 234 characters: 19 of prefix, 12 spaces, ten numbers of up to 20, two
    // flags and the newline.
    char buf[384];
    std::snprintf(buf, sizeof buf,
                  "ferrox-link-bytes 1 %" PRId64 " %" PRId64 " %" PRIu64 " %" PRIu64 " %" PRIu64
                  " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %d %d\n",
                  t.day, t.month, t.today.sent, t.today.received, t.today.segs_out, t.today.segs_in,
                  t.this_month.sent, t.this_month.received, t.this_month.segs_out,
                  t.this_month.segs_in, t.warned ? 1 : 0, t.over ? 1 : 0);
    return buf;
}

std::optional<byte_tally> tally_parse(std::string_view text)
{
    // The copy ends the text with a null for sscanf; a text over 383 characters is refused rather
    // than cut.
    std::string s(text.substr(0, 383));
    if (s.size() != text.size())
        return std::nullopt;
    byte_tally t;
    // used stays -1 when the scan stops before %n, so it cannot equal the size.
    int warned = 0, over = 0, used = -1;
    int n =
        std::sscanf(s.c_str(), tally_format, &t.day, &t.month, &t.today.sent, &t.today.received,
                    &t.today.segs_out, &t.today.segs_in, &t.this_month.sent, &t.this_month.received,
                    &t.this_month.segs_out, &t.this_month.segs_in, &warned, &over, &used);
    if (n != 12 || used != int(s.size()) || (warned != 0 && warned != 1) ||
        (over != 0 && over != 1) || t.day < 0 || t.month < 0)
        return std::nullopt;
    // What the line must have been written as: nothing else passes for a count.
    t.warned = warned;
    t.over = over;
    // sscanf also takes "+5", "007" or other white space; writing the values out again and
    // comparing refuses these.
    if (tally_text(t) != s)
        return std::nullopt;
    return t;
}

// A counter below its last value means another connection, which is then counted from zero: 1000
// acknowledged before and 300 now gives 300.
byte_period sample_delta(tcp_sample& last, const tcp_sample& now)
{
    if (now.acked < last.acked || now.received < last.received || now.segs_out < last.segs_out ||
        now.segs_in < last.segs_in)
        last = {};
    byte_period d{now.acked - last.acked, now.received - last.received,
                  now.segs_out - last.segs_out, now.segs_in - last.segs_in};
    last = now;
    return d;
}

// The flags in the tally make each step come once a month, also after a restart, since they are
// saved with it. A budget of 0 means no limit.
budget_step budget_check(byte_tally& t, uint64_t budget_bytes)
{
    if (budget_bytes == 0)
        return budget_step::none;
    const uint64_t used = period_total(t.this_month);
    if (!t.over && used > budget_bytes) {
        t.over = true;
        // A jump from below 80% to over the budget gives the one message, not a late warning as
        // well.
        t.warned = true;
        return budget_step::over;
    }
    // 80% in whole numbers: with 10 MB the warning comes above 8,000,000 bytes.
    if (!t.warned && used * 5 > budget_bytes * 4) {
        t.warned = true;
        return budget_step::warn;
    }
    return budget_step::none;
}

// ---- The network thread's counting ----

namespace {

constexpr int64_t save_gap_s = 3600;  // flash is written at most hourly (and at stop)
constexpr const char* file_name = "link_bytes";

std::mutex bytes_mutex;  // guards tally; never held with another lock
byte_tally tally;

// Network thread only.
tcp_sample last_sample;
int64_t last_save_s = 0;
bool loaded = false;
bool dir_usable = false;
// The tally has changes the file lacks; stays set when a save fails.
bool dirty = false;

uint64_t budget_bytes()
{
    return uint64_t(mqtt_settings.data_budget_mb) * 1000000u;
}

// The directory is made if missing (one level) and used only if it is a real directory
// (not a link) of ours that nobody else may write to: the file is replaced by rename there,
// and a directory others can write would let them put a link in its place.
bool dir_is_ours(const std::string& dir)
{
    if (dir.empty())
        return false;
    // An existing path is no error here; the checks below decide whether it will do.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        FLOG_WARN(
            0, "FERROX: byte count directory %s cannot be used (%s), counts kept in memory only\n",
            dir.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH))) {
        FLOG_WARN(
            0, "FERROX: byte count directory %s cannot be used (%s), counts kept in memory only\n",
            dir.c_str(), "not a directory of ours that only we may write");
        return false;
    }
    return true;
}

std::string file_path()
{
    return mqtt_settings.counter_dir + "/" + file_name;
}

}  // namespace

void link_bytes_load()
{
    // Set before anything can fail, so the tick does not repeat a failed load and its warning.
    loaded = true;
    last_save_s = std::time(nullptr);
    dir_usable = dir_is_ours(mqtt_settings.counter_dir);
    if (!dir_usable)
        return;
    unique_fd fd(open(file_path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A file that cannot be opened, as on the first run, leaves the tally as it is without a
    // message.
    if (!fd)
        return;
    // Larger than tally_parse accepts, so an overlong file is refused instead of passing as its
    // first part.
    char buf[400];
    ssize_t n = read(fd.get(), buf, sizeof buf);
    std::optional<byte_tally> t =
        n > 0 ? tally_parse(std::string_view(buf, size_t(n))) : std::nullopt;
    if (!t) {
        FLOG_WARN(0, "FERROX: byte count file %s is damaged, counting from zero\n",
                  file_path().c_str());
        return;
    }
    std::lock_guard lock(bytes_mutex);
    tally = *t;
    // The file may date from an earlier day or month.
    tally_roll(tally, std::time(nullptr));
}

void link_bytes_save()
{
    if (!dir_usable || !dirty)
        return;
    std::string text;
    {
        // The lock covers just the copy, so the status writer does not wait for the flash.
        std::lock_guard lock(bytes_mutex);
        text = tally_text(tally);
    }
    const std::string path = file_path();
    const std::string temp = path + ".new";
    unlink(temp.c_str());  // a leftover of a cut save; unlink never follows a link
    unique_fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // fsync comes before the rename, so that a power cut does not leave the final name on a file
    // whose content never reached the flash.
    bool ok = bool(fd) && write(fd.get(), text.data(), text.size()) == ssize_t(text.size()) &&
              fsync(fd.get()) == 0;
    fd.reset();
    if (ok && rename(temp.c_str(), path.c_str()) == 0) {
        dirty = false;
        return;
    }
    FLOG_WARN(1, "byte count file %s not written (%s)\n", path.c_str(), std::strerror(errno));
    unlink(temp.c_str());
}

void link_bytes_new_connection()
{
    // Without this, a new connection already past the old counts would lose bytes: 5000 before and
    // 6000 now would count as 1000.
    last_sample = {};
}

void link_bytes_sample(int fd)
{
    if (fd < 0)
        return;
    struct tcp_info info {};
    socklen_t len = sizeof info;
    // The kernel sets len to what it filled in; tcpi_segs_in lies last of the four fields used, so
    // reaching its end covers them all.
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(struct tcp_info, tcpi_segs_in) + sizeof info.tcpi_segs_in)
        return;  // not TCP, or a kernel too old to count bytes
    tcp_sample now{info.tcpi_bytes_acked, info.tcpi_bytes_received, info.tcpi_segs_out,
                   info.tcpi_segs_in};
    byte_period d = sample_delta(last_sample, now);
    // An idle link leaves dirty unset and so causes no flash write.
    if (period_total(d) == 0)
        return;
    std::lock_guard lock(bytes_mutex);
    tally_add(tally, d, std::time(nullptr));
    dirty = true;
}

// True when a save was due, by the hour or a budget step, and a budget is set, whether or not the
// file was written.
bool link_bytes_tick(int64_t unix_s)
{
    if (!loaded)
        link_bytes_load();
    budget_step step;
    unsigned long long used;
    {
        // Step and total are taken together under the lock; the messages follow after its release.
        std::lock_guard lock(bytes_mutex);
        tally_roll(tally, unix_s);
        step = budget_check(tally, budget_bytes());
        used = period_total(tally.this_month);
    }
    if (step == budget_step::warn)
        FLOG_WARN(0, "FERROX: 80%% of this month's data budget of %d MB used (%llu bytes)\n",
                  mqtt_settings.data_budget_mb, used);
    if (step == budget_step::over)
        FLOG_WARN(0, "FERROX: this month's data budget of %d MB is used up (%llu bytes)\n",
                  mqtt_settings.data_budget_mb, used);
    // A clock set back also counts as due, or saving would pause until it caught up.
    const bool hour = unix_s - last_save_s >= save_gap_s || unix_s < last_save_s;
    if (step == budget_step::none && !hour)
        return false;
    // A step changes the flags even when no bytes came in; unsaved, its message would come again
    // after a restart.
    dirty = dirty || step != budget_step::none;
    // Set whatever the save's outcome: a failed one is tried again after an hour, not on every
    // tick.
    last_save_s = unix_s;
    link_bytes_save();
    return mqtt_settings.data_budget_mb > 0;
}

link_bytes_view link_bytes_now()
{
    std::lock_guard lock(bytes_mutex);
    // Rolls a copy, so a new day shows zero even before any traffic, while the tally itself is
    // left to the network thread.
    byte_tally t = tally;
    tally_roll(t, std::time(nullptr));
    return {t.today, t.this_month, t.over};
}
