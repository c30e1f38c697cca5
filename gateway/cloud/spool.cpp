// The per-PLC spool on flash. A payload goes to its PLC's file as soon as it is not delivered
// on its first try: made while the link is down or while a spooled backlog is being sent,
// sent again after a lost connection, unpublished after spool_wait_ms or unconfirmed after
// spool_first_try_ms. What is confirmed at once never reaches the flash. What the broker confirms
// moves the file's confirmed-up-to mark, written in the pass after the confirmation; records and
// mark are synced at most every spool_sync_gap_ms. At start the records after the mark are read
// back; once all the file held was confirmed it is emptied.
//
// The directory and its files are trusted only when they are ours: the directory a real one
// of our user that nobody else may write, every file opened inside it without following a
// link and used only when it is a regular file of our user with one link. Replacing a file
// goes through "<name>.new", made anew (O_EXCL) and renamed over it.
// Network thread only (the stores themselves are taken under store_mutex).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "gateway/cloud/cloud_defaults.h"
#include "gateway/cloud/cloud_link.h"
#include "gateway/cloud/telemetry_store.h"
#include "platform/fd/unique_fd.h"
#include "platform/log/log.h"

namespace {

struct spool_file {
    std::string name;       // inside the spool directory
    std::string path;       // for the log
    std::string serial;     // what the header names
    unique_fd fd;           // our regular file, read-write; closed: none opened yet
    uint64_t size = 0;      // the file's length as written by us; 0: empty
    uint64_t mark = 0;      // the confirmed-up-to mark as written
    bool unsynced = false;  // written since the last fsync
    int64_t last_sync_ms = 0;
    bool failed = false;   // a write failed: reported once, then left alone until emptied
    bool replace = false;  // the path holds nothing of ours to append to: the next write
                           // replaces it
};

std::array<spool_file, MAX_PLCS> spools;
unique_fd dir_fd;

size_t spool_limit()
{
    return size_t(mqtt_settings.spool_kb) * 1024;
}

bool write_all_at(int fd, const std::string& data, uint64_t at)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, off_t(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool read_all(int fd, std::string& out, size_t limit)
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

// Call it straight after the failing system call, as the message takes its reason from errno.
void report_write_failure(spool_file& f)
{
    if (!f.failed)
        FLOG_WARN(0, "FERROX: spool %s cannot be written (%s), payloads stay in memory only\n",
                  f.path.c_str(), std::strerror(errno));
    f.failed = true;
}

// Why a directory entry opened as `st` is not ours to use, or nullptr.
const char* not_our_file(const struct stat& st)
{
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != ::geteuid())
        return "owned by another user";
    if (st.st_nlink != 1)
        return "a file with other hard links";
    return nullptr;
}

// Opens the spool directory once: made 0700 when missing, used only when it is a real
// directory of our user that neither group nor others may write.
bool open_spool_dir(const std::string& dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        FLOG_WARN(0, "FERROX: spool directory %s cannot be used (%s)\n", dir.c_str(),
                  std::strerror(errno));
        return false;
    }
    const char* why = nullptr;
    unique_fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!d) {
        struct stat lst {};
        if (::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
            why = "a symbolic link";
        else if (errno == ENOTDIR || (::lstat(dir.c_str(), &lst) == 0 && !S_ISDIR(lst.st_mode)))
            why = "not a directory";
        if (!why) {
            FLOG_WARN(0, "FERROX: spool directory %s cannot be used (%s)\n", dir.c_str(),
                      std::strerror(errno));
            return false;
        }
    } else if (::fstat(d.get(), &st) != 0 || st.st_uid != ::geteuid()) {
        why = "owned by another user";
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        why = "writable by group or others";
    }
    if (why) {
        FLOG_WARN(0, "FERROX: spool directory %s refused (%s), no spool this run\n", dir.c_str(),
                  why);
        return false;
    }
    dir_fd = std::move(d);
    return true;
}

// The directory entry `name` opened for reading and writing when it is a regular file of
// ours; otherwise closed, and what it is logged (ENOENT: nothing there, nothing logged).
unique_fd open_ours(const std::string& name, const std::string& path)
{
    unique_fd fd(::openat(dir_fd.get(), name.c_str(),
                          O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    const char* why = nullptr;
    struct stat st {};
    if (!fd) {
        if (errno == ENOENT)
            return fd;
        if (errno == ELOOP)
            why = "a symbolic link";
        else if (errno == EISDIR)
            why = "a directory";
        else {
            FLOG_WARN(0, "FERROX: spool %s cannot be read (%s)\n", path.c_str(),
                      std::strerror(errno));
            return fd;
        }
    } else if (::fstat(fd.get(), &st) != 0) {
        why = "not a regular file";
    } else {
        why = not_our_file(st);
    }
    if (why) {
        FLOG_WARN(0, "FERROX: spool %s ignored (%s)\n", path.c_str(), why);
        fd.reset();
    }
    return fd;
}

// Writes `data` as the whole new content of the entry `name`: to "<name>.new" (a stale one,
// file or link, removed first; made anew with O_EXCL), synced, renamed over `name` (which
// replaces a link rather than following it). Returns the new file, open, or closed.
unique_fd replace_file(const std::string& name, const std::string& data)
{
    const std::string tmp = name + ".new";
    ::unlinkat(dir_fd.get(), tmp.c_str(), 0);
    unique_fd out(::openat(dir_fd.get(), tmp.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return out;
    if (!write_all_at(out.get(), data, 0) || ::fsync(out.get()) != 0 ||
        ::renameat(dir_fd.get(), tmp.c_str(), dir_fd.get(), name.c_str()) != 0) {
        int e = errno;
        ::unlinkat(dir_fd.get(), tmp.c_str(), 0);
        errno = e;
        return unique_fd();
    }
    ::fsync(dir_fd.get());  // the rename itself survives a power cut
    return out;
}

// A damaged file's bytes beside it, as "<name>.bad" (only the latest one is kept).
void keep_aside(const spool_file& f, const std::string& bytes)
{
    const std::string bad = f.name + ".bad";
    ::unlinkat(dir_fd.get(), bad.c_str(), 0);
    unique_fd out(::openat(dir_fd.get(), bad.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out && write_all_at(out.get(), bytes, 0))
        FLOG_WARN(0, "FERROX: spool %s: the damaged file is kept as %s.bad\n", f.path.c_str(),
                  f.path.c_str());
}

struct placed {
    uint64_t seq;
    int64_t at;  // where its record starts; -1: left out of the file
};

// Marks the store's payloads as spooled where the file holds them. Payloads made meanwhile
// (the pollers only append) are not among them and are spooled on the next pass.
void note_spooled(int slot, const std::vector<placed>& done)
{
    std::lock_guard lock(store_mutex);
    plc_store& s = store_of(slot);
    size_t k = 0;
    for (auto* list : {&s.in_flight, &s.waiting})
        for (stored_payload& p : *list) {
            while (k < done.size() && done[k].seq < p.seq)
                ++k;  // dropped meanwhile
            if (k < done.size() && done[k].seq == p.seq) {
                p.spooled = true;
                p.spool_at = done[k].at;
            }
        }
}

// The texts and arrival numbers of the slot's payloads, in store order; only the ones not
// spooled yet when `unspooled_only`.
std::vector<std::pair<uint64_t, std::string>> store_texts(int slot, bool unspooled_only)
{
    std::vector<std::pair<uint64_t, std::string>> out;
    std::lock_guard lock(store_mutex);
    plc_store& s = store_of(slot);
    for (auto* list : {&s.in_flight, &s.waiting})
        for (const stored_payload& p : *list)
            if (!unspooled_only || !p.spooled)
                out.emplace_back(p.seq, p.text);
    return out;
}

// Replaces the file by the store's payloads, the newest kept within the bound; each is then
// spooled at its new place (the older ones left out are spooled nowhere).
void rewrite(int slot, spool_file& f)
{
    auto all = store_texts(slot, false);
    const size_t head = spool_header_size(f.serial);
    size_t keep_from = all.size(), total = head;
    while (keep_from > 0 && total + all[keep_from - 1].second.size() + 8 <= spool_limit()) {
        total += all[keep_from - 1].second.size() + 8;
        --keep_from;
    }
    std::string data = spool_header(f.serial, head);
    std::vector<placed> done;
    for (size_t i = 0; i < all.size(); ++i) {
        done.push_back({all[i].first, i < keep_from ? -1 : int64_t(data.size())});
        if (i >= keep_from)
            data += spool_record(all[i].second);
    }
    unique_fd fd = replace_file(f.name, data);
    if (!fd) {
        report_write_failure(f);
        return;
    }
    note_spooled(slot, done);
    f.fd = std::move(fd);
    f.size = data.size();
    f.mark = head;
    f.unsynced = false;
    f.replace = false;
}

// Stamps the payloads not spooled yet with the time they were first seen; true when one of
// them is due: the link is down, a backlog from the spool is being sent (anything new waits
// behind it), it has waited spool_wait_ms unpublished, or its first try has gone
// unconfirmed for spool_first_try_ms. `next`: when the first of the others falls due.
bool any_due(int slot, bool link_up, bool backlog, int64_t now, int64_t& next)
{
    using namespace cloud_defaults;
    bool due = false;
    std::lock_guard lock(store_mutex);
    plc_store& s = store_of(slot);
    for (auto* list : {&s.in_flight, &s.waiting}) {
        const int64_t grace = list == &s.in_flight ? spool_first_try_ms : spool_wait_ms;
        for (stored_payload& p : *list) {
            if (p.spooled)
                continue;
            if (p.seen_ms == 0)
                p.seen_ms = now;
            if (!link_up || backlog || now - p.seen_ms >= grace)
                due = true;
            else
                next = std::min(next, p.seen_ms + grace);
        }
    }
    return due;
}

// True while any store holds a payload of a spool file.
bool backlog_spooled()
{
    std::lock_guard lock(store_mutex);
    for (int i = 0; i < plc_count(); ++i)
        for (auto* list : {&store_of(i).in_flight, &store_of(i).waiting})
            for (const stored_payload& p : *list)
                if (p.spool_at >= 0)
                    return true;
    return false;
}

// Appends the payloads not spooled yet once one of them is due (all of them, so that the
// file keeps their order). Returns when the next one falls due, or no_deadline.
int64_t append_due(int slot, spool_file& f, bool link_up, bool backlog, int64_t now)
{
    int64_t next = no_deadline;
    if (f.failed || !any_due(slot, link_up, backlog, now, next))
        return f.failed ? no_deadline : next;
    auto fresh_texts = store_texts(slot, true);
    if (fresh_texts.empty())
        return no_deadline;
    const size_t head = spool_header_size(f.serial);
    const bool fresh = f.size == 0;
    const uint64_t at = fresh ? head : f.size;
    std::string data;
    std::vector<placed> done;
    for (const auto& [seq, text] : fresh_texts) {
        done.push_back({seq, int64_t(at + data.size())});
        data += spool_record(text);
    }
    if (f.replace || !f.fd || at + data.size() > spool_limit()) {
        rewrite(slot, f);
        return no_deadline;
    }
    if (fresh)
        data = spool_header(f.serial, head) + data;
    if (!write_all_at(f.fd.get(), data, fresh ? 0 : at)) {
        report_write_failure(f);
        return no_deadline;
    }
    note_spooled(slot, done);
    if (fresh) {
        f.mark = head;
        f.last_sync_ms = now - cloud_defaults::spool_sync_gap_ms;  // the first sync at once
    }
    f.size = fresh ? data.size() : at + data.size();
    f.unsynced = true;
    return no_deadline;
}

// Moves the mark to the first record whose payload the store still holds; empties the file
// once it holds none.
void advance_mark(int slot, spool_file& f)
{
    uint64_t mark = f.size;
    {
        std::lock_guard lock(store_mutex);
        plc_store& s = store_of(slot);
        for (auto* list : {&s.in_flight, &s.waiting})
            for (const stored_payload& p : *list)
                if (p.spool_at >= 0)
                    mark = std::min(mark, uint64_t(p.spool_at));
        if (f.failed && s.in_flight.empty() && s.waiting.empty())
            f.failed = false;  // all delivered: the next outage tries the file again
    }
    if (f.size == 0 || !f.fd)
        return;
    if (mark >= f.size) {
        if (::ftruncate(f.fd.get(), 0) != 0)
            return;
        f.size = 0;
        f.mark = 0;
        f.failed = false;
        f.unsynced = true;
        return;
    }
    if (mark <= f.mark)
        return;
    if (write_all_at(f.fd.get(), spool_mark_bytes(mark), spool_mark_at)) {
        f.mark = mark;
        f.unsynced = true;
    }
}

// Into the store, as spooled at their offsets (or, unless keep_offsets, to be written anew).
// They go in front of what the PLC has made since the start: they are older.
void take_records(int slot, const spool_contents& c, size_t from_index, bool keep_offsets)
{
    std::lock_guard lock(store_mutex);
    plc_store& s = store_of(slot);
    std::deque<stored_payload> newer;
    newer.swap(s.waiting);  // nothing is in flight before the first connection
    for (const stored_payload& p : newer)
        s.bytes -= p.text.size();
    for (size_t i = from_index; i < c.payloads.size(); ++i) {
        stored_payload p{c.payloads[i], next_store_seq(), keep_offsets};
        p.spool_at = keep_offsets ? int64_t(c.offsets[i]) : -1;
        store_push(s, std::move(p), store_limit_bytes());
    }
    for (stored_payload& p : newer) {
        p.seq = next_store_seq();  // the store's order is the order of these numbers
        s.bytes += p.text.size();
        s.waiting.push_back(std::move(p));
    }
}

void log_skipped(const spool_file& f, const spool_contents& c, size_t size)
{
    if (c.skipped == 0)
        return;
    const size_t records_end =
        c.offsets.empty() ? size - c.skipped : c.offsets.back() + 8 + c.payloads.back().size();
    const bool tail_only = c.skips == 1 && records_end == size - c.skipped;
    if (tail_only)
        FLOG_WARN(0, "FERROX: spool %s: %zu bytes of a torn or damaged tail ignored\n",
                  f.path.c_str(), c.skipped);
    else
        FLOG_WARN(0,
                  "FERROX: spool %s: %zu damaged bytes skipped (%zu runs), the records "
                  "after them kept\n",
                  f.path.c_str(), c.skipped, c.skips);
}

// Reads this format's file of the slot; returns the payloads taken.
size_t read_current(int slot, spool_file& f)
{
    unique_fd fd = open_ours(f.name, f.path);
    if (!fd) {
        f.replace = true;  // nothing of ours there (or something to be replaced)
        return 0;
    }
    std::string bytes;
    if (!read_all(fd.get(), bytes, 2 * spool_limit() + spool_header_size(f.serial))) {
        FLOG_WARN(0, "FERROX: spool %s cannot be read (%s)\n", f.path.c_str(),
                  std::strerror(errno));
        f.replace = true;
        return 0;
    }
    f.fd = std::move(fd);
    if (bytes.empty())
        return 0;
    const bool old_format = !spool_has_header(bytes);
    spool_header_fields h = parse_spool_header(bytes);
    if (!old_format && (!h.ok || h.serial != f.serial)) {
        if (h.ok)
            FLOG_WARN(0, "FERROX: spool %s: its header names another serial number, not read\n",
                      f.path.c_str());
        else
            FLOG_WARN(0, "FERROX: spool %s: its header is damaged, not read\n", f.path.c_str());
        keep_aside(f, bytes);
        f.replace = true;
        return 0;
    }
    // A file of the first format under this name: its name (letters, digits and "-") was
    // this serial number's alone then too.
    uint64_t mark = old_format ? 0 : h.mark;
    const size_t start = old_format ? 0 : h.size;
    if (!old_format && (!h.mark_ok || mark < start || mark > bytes.size())) {
        FLOG_WARN(0,
                  "FERROX: spool %s: its confirmation mark is damaged, all it holds is sent "
                  "again\n",
                  f.path.c_str());
        mark = start;
    }
    spool_contents c = parse_spool(bytes, spool_limit(), start);
    log_skipped(f, c, bytes.size());
    if (c.skipped > 0)
        keep_aside(f, bytes);
    size_t first = 0;
    while (first < c.offsets.size() && c.offsets[first] < mark)
        ++first;
    const bool clean = c.skipped == 0 && !old_format;
    take_records(slot, c, first, clean);
    if (clean) {
        f.size = bytes.size();
        f.mark = mark;
    } else {
        f.replace = true;  // damaged or of the first format: written anew below
    }
    return c.payloads.size() - first;
}

// A first-format file of another name ("_" for other bytes, "." kept): read when no other
// PLC's serial number gives that name, then its payloads go into this format's file.
size_t read_old(int slot, spool_file& f, const std::string& old_name)
{
    const std::string old_path = mqtt_settings.spool_dir + "/" + old_name;
    struct stat st {};
    if (::fstatat(dir_fd.get(), old_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    for (int j = 0; j < plc_count(); ++j) {
        const plc_config* other = all_plcs_cfg[j];
        if (j != slot && other && other->serial_number &&
            old_spool_file_name(*other->serial_number) == old_name) {
            FLOG_WARN(0,
                      "FERROX: spool %s of the earlier format may hold several PLCs' "
                      "payloads, left alone\n",
                      old_path.c_str());
            return 0;
        }
    }
    unique_fd fd = open_ours(old_name, old_path);
    std::string bytes;
    if (!fd || !read_all(fd.get(), bytes, 2 * spool_limit()) || bytes.empty() ||
        spool_has_header(bytes))
        return 0;
    spool_file old;
    old.path = old_path;
    spool_contents c = parse_spool(bytes, spool_limit());
    log_skipped(old, c, bytes.size());
    take_records(slot, c, 0, false);
    f.replace = true;
    rewrite(slot, f);
    if (!f.replace) {
        ::unlinkat(dir_fd.get(), old_name.c_str(), 0);
        FLOG(0, "FERROX: spool %s of the earlier format moved to %s\n", old_path.c_str(),
             f.path.c_str());
    }
    return c.payloads.size();
}

}  // namespace

void spool_read_back()
{
    const std::string& dir = mqtt_settings.spool_dir;
    if (dir.empty() || !open_spool_dir(dir))
        return;
    for (int i = 0; i < plc_count(); ++i) {
        plc_config* plc = all_plcs_cfg[i];
        if (!plc)
            continue;
        spool_file& f = spools[i];
        f.serial = plc->serial_number ? *plc->serial_number : "";
        f.name = spool_file_name(f.serial);
        f.path = dir + "/" + f.name;
        size_t n = read_current(i, f);
        if (f.replace && n > 0)
            rewrite(i, f);
        const std::string old_name = old_spool_file_name(f.serial);
        if (old_name != f.name)
            n += read_old(i, f, old_name);
        if (n > 0)
            FLOG(0, "FERROX: spool %s: %zu payloads read back, sent first\n", f.path.c_str(), n);
    }
}

int64_t spool_tick(int64_t now, bool link_up)
{
    if (!dir_fd)
        return no_deadline;
    int64_t next = no_deadline;
    for (int i = 0; i < plc_count(); ++i)
        if (!spools[i].name.empty())
            advance_mark(i, spools[i]);  // on a confirmation, which wakes the loop itself
    const bool backlog = backlog_spooled();
    for (int i = 0; i < plc_count(); ++i) {
        spool_file& f = spools[i];
        if (f.name.empty())
            continue;
        next = std::min(next, append_due(i, f, link_up, backlog, now));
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
