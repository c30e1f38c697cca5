#include "tests/support/log_capture.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex log_mutex;
std::vector<std::string> log_lines;
std::vector<int> log_priorities;  // one per line
}  // namespace

// Takes the place of the C library's vsyslog in the test executables, declared as the C
// library declares it (glibc and musl alike without noexcept); the format
// is the caller's.
[[gnu::format(printf, 2, 0)]] void vsyslog(int priority, const char* fmt, va_list ap)
{
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    std::lock_guard<std::mutex> lock(log_mutex);
    log_lines.emplace_back(buf);
    log_priorities.push_back(priority);
}

std::vector<std::string> captured_log()
{
    std::lock_guard<std::mutex> lock(log_mutex);
    return log_lines;
}

void clear_captured_log()
{
    std::lock_guard<std::mutex> lock(log_mutex);
    log_lines.clear();
    log_priorities.clear();
}

std::vector<logged> captured_records()
{
    std::lock_guard<std::mutex> lock(log_mutex);
    std::vector<logged> out;
    for (std::size_t i = 0; i < log_lines.size(); ++i)
        out.push_back({log_priorities[i], log_lines[i]});
    return out;
}

bool log_has(const std::string& text)
{
    for (const auto& l : captured_log())
        if (l == text)
            return true;
    return false;
}
