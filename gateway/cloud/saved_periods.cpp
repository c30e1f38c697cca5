// The saved periods file. ferrox_master runs as root and the file decides what it polls, so
// it is only read from and written into a directory of ours that nobody else can write to,
// and never through a link somebody planted: every name is opened relative to the
// directory, without following links, and the file beside it is always made anew.
#include "gateway/cloud/saved_periods.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <string>

#include "gateway/cloud/cloud_link.h"
#include "platform/fd/unique_fd.h"
#include "platform/log/log.h"

namespace {

constexpr const char* header =
    "# ferrox_master: the polling periods last received from the shadow\n";
constexpr const char* new_name = "periods.new";

// Main thread before the MQTT thread starts, then the MQTT thread only. Empty until the
// program names the directory: nothing is read or written then.
std::string dir_in_use;
bool loaded = false;
std::vector<saved_period> entries;  // as read at start
std::string file_text;              // what the file holds (as read or last written)
bool write_failing = false;         // reported once until a write succeeds

bool whole_int(std::string_view t, int& out)
{
    if (t.empty() || (t[0] == '+'))
        return false;
    const char* end = t.data() + t.size();
    auto [p, ec] = std::from_chars(t.data(), end, out);
    return ec == std::errc() && p == end;
}

// Opens `dir` itself (a link there is refused) and checks that it is ours alone; `missing`
// tells a directory that is not there from one refused.
unique_fd open_own_dir(const char* dir, const char** why, bool* missing = nullptr)
{
    unique_fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (missing)
            *missing = errno == ENOENT;
        *why = std::strerror(errno);
        return fd;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        *why = std::strerror(errno);
        return unique_fd();
    }
    if (st.st_uid != geteuid()) {
        *why = "the directory is not owned by us";
        return unique_fd();
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *why = "the directory is writable by others";
        return unique_fd();
    }
    return fd;
}

bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void load()
{
    loaded = true;
    entries.clear();
    file_text.clear();
    if (dir_in_use.empty())
        return;
    const char* why = nullptr;
    std::string text;
    if (!read_periods_file(dir_in_use.c_str(), text, &why)) {
        FLOG_WARN(0, "FERROX: saved polling periods in %s/%s not used: %s\n", dir_in_use.c_str(),
                  SAVED_PERIODS_NAME, why);
        return;
    }
    file_text = text;
    if (!parse_periods(text, entries))
        FLOG_WARN(0, "FERROX: saved polling periods in %s/%s not used: %s\n", dir_in_use.c_str(),
                  SAVED_PERIODS_NAME, "a line is not understood");
}

}  // namespace

std::string periods_text(const std::vector<saved_period>& list)
{
    std::string text = header;
    for (const saved_period& e : list) {
        text += std::to_string(e.tags);
        text += ' ';
        text += std::to_string(e.alarms);
        text += ' ';
        text += e.serial;
        text += '\n';
    }
    return text;
}

bool parse_periods(std::string_view text, std::vector<saved_period>& out)
{
    out.clear();
    std::vector<saved_period> got;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        if (eol == std::string_view::npos)
            return false;  // cut short: not a file we finished
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t a = line.find(' ');
        const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
        saved_period e;
        if (b == std::string_view::npos || b + 1 >= line.size() ||
            !whole_int(line.substr(0, a), e.tags) ||
            !whole_int(line.substr(a + 1, b - a - 1), e.alarms))
            return false;
        e.serial = std::string(line.substr(b + 1));
        for (char c : e.serial)
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
        got.push_back(std::move(e));
    }
    out = std::move(got);
    return true;
}

bool read_periods_file(const char* dir, std::string& text, const char** why)
{
    text.clear();
    bool missing = false;
    unique_fd d = open_own_dir(dir, why, &missing);
    if (!d)
        return missing;  // no directory yet: nothing saved
    unique_fd fd(
        openat(d.get(), SAVED_PERIODS_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        *why = std::strerror(err);
        return err == ENOENT;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        *why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *why = "the file is not owned by us";
        return false;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > SAVED_PERIODS_MAX_BYTES) {
            text.clear();
            *why = "the file is too long";
            return false;
        }
    }
}

bool write_periods_file(const char* dir, const std::string& text, const char** why)
{
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
        *why = std::strerror(errno);
        return false;
    }
    unique_fd d = open_own_dir(dir, why);
    if (!d)
        return false;
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    unique_fd fd(openat(d.get(), new_name, flags, 0644));
    if (!fd && errno == EEXIST) {
        // Left by a write that a power cut ended (or planted): removed, the link itself if
        // it is one, and made anew.
        unlinkat(d.get(), new_name, 0);
        fd.reset(openat(d.get(), new_name, flags, 0644));
    }
    if (!fd) {
        *why = std::strerror(errno);
        return false;
    }
    if (!write_all(fd.get(), text) || fsync(fd.get()) != 0 || close(fd.release()) != 0 ||
        renameat(d.get(), new_name, d.get(), SAVED_PERIODS_NAME) != 0) {
        *why = std::strerror(errno);
        unlinkat(d.get(), new_name, 0);
        return false;
    }
    fsync(d.get());  // the rename itself on flash
    return true;
}

void saved_periods_in(const char* dir)
{
    dir_in_use = dir;
    loaded = false;
    entries.clear();
    file_text.clear();
    write_failing = false;
}

bool use_saved_periods(plc_config& plc)
{
    if (!loaded)
        load();
    if (!plc.serial_number)
        return false;
    for (const saved_period& e : entries) {
        if (e.serial != *plc.serial_number)
            continue;
        plc.shared.tags_period = e.tags;
        plc.shared.alarms_period = e.alarms;
        set_periods_source(plc.shared, periods_source::saved);
        FLOG(0,
             "FERROX: PLC [%s] polls on its saved periods (tags %d s, alarms %d s) until the "
             "shadow answers\n",
             plc.name ? plc.name->c_str() : "", e.tags, e.alarms);
        return true;
    }
    return false;
}

void save_periods()
{
    std::vector<saved_period> list;
    for (int i = 0; i < plc_count(); ++i) {
        const plc_config* plc = all_plcs_cfg[i];
        if (!plc || !plc->serial_number)
            continue;
        const periods_source from = periods_source_of(plc->shared);
        if (from != periods_source::shadow && from != periods_source::saved)
            continue;  // the loaded defaults are not the cloud's word
        list.push_back(saved_period{*plc->serial_number, plc->shared.tags_period.load(),
                                    plc->shared.alarms_period.load()});
    }
    std::string text = periods_text(list);
    // No file for nothing: a PLC without the shadow's periods waits for it at the next start
    // whether a file says so or not.
    if (dir_in_use.empty() || text == file_text || (list.empty() && file_text.empty()))
        return;
    const char* why = nullptr;
    if (!write_periods_file(dir_in_use.c_str(), text, &why)) {
        if (!write_failing)
            FLOG_WARN(0, "FERROX: unable to save the polling periods in %s/%s: %s\n",
                      dir_in_use.c_str(), SAVED_PERIODS_NAME, why);
        write_failing = true;
        return;
    }
    write_failing = false;
    file_text = std::move(text);
}
