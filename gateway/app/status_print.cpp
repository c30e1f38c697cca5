// `ferrox_master --status`: reads the running gateway's status file and prints it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "gateway/app/pidfile.h"
#include "gateway/app/status.h"
#include "gateway/cloud/json_doc.h"
#include "platform/fd/unique_fd.h"

namespace {

bool read_whole(const char* path, std::string& out)
{
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// A time as the wall clock showed it, and its age. The age is measured on the monotonic
// clock (the same in every process) when the document has the moment on it: the wall clock
// may have been stepped since (clockfeed, ntpd), which would make the age a lie.
std::string when(json_object* o, json_object* mono, const moment& now)
{
    if (!o)
        return "-";
    const time_t t = static_cast<time_t>(json_object_get_int64(o));
    tm parts{};
    char text[64];
    if (!gmtime_r(&t, &parts) || !std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts))
        return "-";
    const int64_t age = mono ? now.mono - json_object_get_int64(mono) : now.wall - int64_t{t};
    return std::string(text) + " (" + std::to_string(age) + " s ago)";
}

// A text of the file as the terminal may show it: a control byte (an escape sequence
// planted in a PLC's name or an error) is written as \xNN.
std::string printable(const char* text)
{
    std::string out;
    for (const char* c = text ? text : ""; *c; ++c) {
        const auto b = static_cast<unsigned char>(*c);
        if (b < 0x20 || b == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", b);
            out += esc;
        } else {
            out += *c;
        }
    }
    return out;
}

std::string str(json_object* o, const char* fallback = "-")
{
    return printable(o ? json_object_get_string(o) : fallback);
}

long long num(json_object* o)
{
    return o ? static_cast<long long>(json_object_get_int64(o)) : 0;
}

// Each tag's last value with when it was read and how long ago, and the alarm states.
void print_values(json_object* p, const moment& now)
{
    json_object* tags = json_member(p, "tags");
    const std::size_t n = tags ? json_object_array_length(tags) : 0;
    if (n)
        std::printf("  tags\n");
    for (std::size_t i = 0; i < n; ++i) {
        json_object* t = json_object_array_get_idx(tags, i);
        json_object* value = json_member(t, "value");
        json_object* read_at = json_member(t, "read_at");
        if (!value || !read_at) {
            std::printf("    %s: not read yet\n", str(json_member(t, "tag")).c_str());
            continue;
        }
        const char* text = json_object_to_json_string_ext(value, JSON_C_TO_STRING_NOSLASHESCAPE);
        std::printf("    %s: %s  read %s\n", str(json_member(t, "tag")).c_str(),
                    printable(text).c_str(),
                    when(read_at, json_member(t, "read_monotonic"), now).c_str());
    }
    json_object* alarms = json_member(p, "alarms");
    const std::size_t m = alarms ? json_object_array_length(alarms) : 0;
    if (m)
        std::printf("  alarms\n");
    for (std::size_t i = 0; i < m; ++i) {
        json_object* a = json_object_array_get_idx(alarms, i);
        json_object* state = json_member(a, "state");
        std::printf("    %s: %s\n", str(json_member(a, "alarm")).c_str(),
                    !state                              ? "not read yet"
                    : json_object_get_int64(state) != 0 ? "active"
                                                        : "clear");
    }
}

void print_table(json_object* doc)
{
    const moment now = moment_now();
    std::printf("ferrox_master %s, pid %lld, status written %s\n",
                str(json_member(doc, "version")).c_str(), num(json_member(doc, "pid")),
                when(json_member(doc, "time"), json_member(doc, "monotonic"), now).c_str());
    json_object* link = json_member(doc, "link");
    const bool up = json_object_get_boolean(json_member(link, "up"));
    std::printf(
        "\nlink         %s since %s\n", up ? "up" : "DOWN",
        when(json_member(link, "since"), json_member(link, "since_monotonic"), now).c_str());
    std::printf("             %lld connection attempts, last error: %s\n",
                num(json_member(link, "attempts")),
                str(json_member(link, "last_error"), "none").c_str());
    if (json_object* bytes = json_member(link, "bytes")) {
        json_object* budget = json_member(bytes, "budget_mb");
        std::printf("             %lld bytes today, %lld this month (UTC)",
                    num(json_member(json_member(bytes, "today"), "total")),
                    num(json_member(json_member(bytes, "month"), "total")));
        if (budget && json_object_get_int64(budget) > 0)
            std::printf(
                ", budget %lld MB%s", num(budget),
                json_object_get_boolean(json_member(bytes, "over_budget")) ? ", USED UP" : "");
        std::printf("\n");
    }
    json_object* plcs = json_member(doc, "plcs");
    const std::size_t count = plcs ? json_object_array_length(plcs) : 0;
    for (std::size_t i = 0; i < count; ++i) {
        json_object* p = json_object_array_get_idx(plcs, i);
        std::printf("\nPLC %s (serial %s, %s)\n", str(json_member(p, "name")).c_str(),
                    str(json_member(p, "serial_number")).c_str(),
                    str(json_member(p, "kind")).c_str());
        json_object* online = json_member(p, "online");
        const char* state = !online                           ? "not known yet"
                            : json_object_get_boolean(online) ? "online"
                                                              : "OFFLINE";
        std::printf("  health     %s", state);
        if (online)
            std::printf(
                " since %s",
                when(json_member(p, "since"), json_member(p, "since_monotonic"), now).c_str());
        if (json_object* error = json_member(p, "error"))
            std::printf(": %s", str(error).c_str());
        std::printf("\n  last valid %s\n", when(json_member(p, "last_valid_cycle"),
                                                json_member(p, "last_valid_monotonic"), now)
                                               .c_str());
        if (json_object* from = json_member(p, "periods"))
            std::printf("  periods    tags %lld s, alarms %lld s (%s)\n",
                        num(json_member(p, "tags_period")), num(json_member(p, "alarms_period")),
                        str(from).c_str());
        else
            std::printf("  periods    none yet: waits for the shadow\n");
        std::printf("  cycles     %lld, failed exchanges %lld\n", num(json_member(p, "cycles")),
                    num(json_member(p, "failed_exchanges")));
        json_object* pay = json_member(p, "payloads");
        std::printf("  payloads   held %lld, stored %lld, dropped %lld, sent %lld\n",
                    num(json_member(pay, "held")), num(json_member(pay, "stored")),
                    num(json_member(pay, "dropped")), num(json_member(pay, "sent")));
        json_object* w = json_member(p, "tag_writes");
        std::printf("  tag writes done %lld, failed %lld, refused %lld, dropped %lld\n",
                    num(json_member(w, "done")), num(json_member(w, "failed")),
                    num(json_member(w, "refused")), num(json_member(w, "dropped")));
        std::printf("  write results sent %lld\n", num(json_member(w, "results_sent")));
        print_values(p, now);
    }
}

}  // namespace

int print_status(const char* pid_path, const char* status_path, bool as_json)
{
    const long pid = pid_lock_holder(pid_path);
    if (pid == 0) {
        std::fprintf(stderr, "ferrox_master: not running (%s is not locked)\n", pid_path);
        return 1;
    }
    std::string text;
    json_doc doc(read_whole(status_path, text) ? text.c_str() : nullptr);
    json_object* written_by = json_member(doc.obj, "pid");
    if (!doc.obj || (pid > 0 && (!written_by || json_object_get_int64(written_by) != pid))) {
        if (pid > 0)
            std::fprintf(stderr, "ferrox_master: running (pid %ld) but no status of it in %s yet\n",
                         pid, status_path);
        else  // the pid file is locked but names no pid (yet)
            std::fprintf(stderr,
                         "ferrox_master: running (pid unknown) but no status of it in %s yet\n",
                         status_path);
        return 1;
    }
    if (as_json)
        std::fputs(text.c_str(), stdout);
    else
        print_table(doc.obj);
    return 0;
}
