// The per-PLC spool on flash: written only while the link has been down 30 s, synced at
// most every 10 s, read back after a restart and emptied once all it held was confirmed.
// Network thread only (the stores themselves are taken under store_mutex).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"
#include "gateway/cloud/telemetry_store.h"
#include "platform/fd/unique_fd.h"
#include "platform/log/log.h"

namespace {

struct spool_file {
    std::string path;
    unique_fd fd;
    size_t bytes = 0;       // the file's length as written by us
    bool unsynced = false;  // written since the last fsync
    int64_t last_sync_ms = 0;
    bool failed = false;  // a write failed: reported once, then left alone until emptied
};

std::array<spool_file, MAX_PLCS> spools;
bool dir_ready = false;

size_t spool_limit()
{
    return size_t(mqtt_settings.spool_kb) * 1024;
}

bool write_all(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool read_file(int fd, std::string& out, size_t limit)
{
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, size_t(n));
        if (out.size() > limit)
            return true;
    }
}

void report_write_failure(spool_file& f)
{
    if (!f.failed)
        FLOG_WARN(0, "FERROX: spool %s cannot be written (%s), payloads stay in memory only\n",
                  f.path.c_str(), std::strerror(errno));
    f.failed = true;
}

bool open_for_append(spool_file& f)
{
    if (f.fd)
        return true;
    f.fd.reset(::open(f.path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!f.fd) {
        report_write_failure(f);
        return false;
    }
    return true;
}

// Replaces the file by the store's payloads (all of them spooled now), newest kept within
// the bound: written beside it, synced and renamed over it, so a cut leaves one of the two.
void compact(int slot, spool_file& f)
{
    std::string data;
    {
        std::lock_guard lock(store_mutex);
        plc_store& s = store_of(slot);
        std::vector<std::string> all = store_contents(s);
        size_t keep_from = all.size(), total = 0;
        while (keep_from > 0 && total + all[keep_from - 1].size() + 8 <= spool_limit()) {
            total += all[keep_from - 1].size() + 8;
            --keep_from;
        }
        for (size_t i = keep_from; i < all.size(); ++i)
            data += spool_record(all[i]);
    }
    std::string tmp = f.path + ".new";
    unique_fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out || !write_all(out.get(), data) || ::fsync(out.get()) != 0 ||
        ::rename(tmp.c_str(), f.path.c_str()) != 0) {
        report_write_failure(f);
        ::unlink(tmp.c_str());
        return;
    }
    f.fd.reset();
    f.bytes = data.size();
    f.unsynced = false;
}

void append_new(int slot, spool_file& f, int64_t now)
{
    std::string data;
    {
        std::lock_guard lock(store_mutex);
        plc_store& s = store_of(slot);
        for (auto* list : {&s.in_flight, &s.waiting})
            for (stored_payload& p : *list)
                if (!p.spooled) {
                    data += spool_record(p.text);
                    p.spooled = true;
                }
    }
    if (data.empty() || f.failed)
        return;
    if (f.bytes + data.size() > spool_limit()) {
        compact(slot, f);
        return;
    }
    if (!open_for_append(f))
        return;
    if (!write_all(f.fd.get(), data)) {
        report_write_failure(f);
        return;
    }
    if (f.bytes == 0)
        f.last_sync_ms = now - cloud_defaults::spool_sync_gap_ms;  // the first sync at once
    f.bytes += data.size();
    f.unsynced = true;
}

// Everything the file held was confirmed: it is emptied (no new data is written).
void empty_if_delivered(int slot, spool_file& f)
{
    if (f.bytes == 0)
        return;
    {
        std::lock_guard lock(store_mutex);
        plc_store& s = store_of(slot);
        for (auto* list : {&s.in_flight, &s.waiting})
            for (const stored_payload& p : *list)
                if (p.spooled)
                    return;
    }
    if (::truncate(f.path.c_str(), 0) != 0 && errno != ENOENT)
        return;
    f.fd.reset();
    f.bytes = 0;
    f.unsynced = false;
    f.failed = false;
}

}  // namespace

void spool_read_back()
{
    const std::string& dir = mqtt_settings.spool_dir;
    if (dir.empty())
        return;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        FLOG_WARN(0, "FERROX: spool directory %s cannot be used (%s)\n", dir.c_str(),
                  std::strerror(errno));
        return;
    }
    dir_ready = true;
    for (int i = 0; i < plc_count(); ++i) {
        plc_config* plc = all_plcs_cfg[i];
        if (!plc)
            continue;
        spool_file& f = spools[i];
        f.path = dir + "/" + spool_file_name(plc->serial_number ? *plc->serial_number : "");
        unique_fd in(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in)
            continue;
        std::string bytes;
        if (!read_file(in.get(), bytes, 2 * spool_limit()))
            continue;
        spool_contents c = parse_spool(bytes, spool_limit());
        if (c.tail_bytes > 0) {
            FLOG_WARN(0, "FERROX: spool %s: %zu bytes of a torn or damaged tail ignored\n",
                      f.path.c_str(), c.tail_bytes);
            if (::truncate(f.path.c_str(), off_t(c.good_bytes)) != 0)
                report_write_failure(f);
        }
        f.bytes = c.good_bytes;
        if (c.payloads.empty())
            continue;
        FLOG(0, "FERROX: spool %s: %zu payloads read back, sent first\n", f.path.c_str(),
             c.payloads.size());
        std::lock_guard lock(store_mutex);
        for (std::string& text : c.payloads) {
            stored_payload p{std::move(text), next_store_seq(), true};
            store_push(store_of(i), std::move(p), store_limit_bytes());
        }
    }
}

int64_t spool_tick(int64_t now, bool link_up, int64_t down_since_ms)
{
    if (!dir_ready)
        return no_deadline;
    const int64_t spool_from = down_since_ms + cloud_defaults::spool_after_down_ms;
    bool long_down = !link_up && now >= spool_from;
    int64_t next = no_deadline;
    for (int i = 0; i < plc_count(); ++i) {
        spool_file& f = spools[i];
        if (f.path.empty())
            continue;
        if (link_up) {
            empty_if_delivered(i, f);  // on a confirmation, which wakes the loop itself
            continue;
        }
        if (!long_down) {
            next = std::min(next, spool_from);
            continue;
        }
        append_new(i, f, now);  // on a new payload, which wakes the loop itself
        if (f.unsynced && f.fd && now - f.last_sync_ms >= cloud_defaults::spool_sync_gap_ms) {
            ::fdatasync(f.fd.get());
            f.unsynced = false;
            f.last_sync_ms = now;
        }
        if (f.unsynced && f.fd)
            next = std::min(next, f.last_sync_ms + cloud_defaults::spool_sync_gap_ms);
    }
    return next;
}
