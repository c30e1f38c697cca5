// Why the broker link fails, in the libraries' own words (mosquitto's log and result texts,
// OpenSSL's errors through mosquitto's log), said once per cause until the link is up.
#include <mosquitto.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "gateway/cloud/mqtt_link.h"
#include "platform/log/log.h"

namespace {

// The reasons said since the link was last up: one failing attempt gives the same few
// lines each time, so a short memory is enough to say each of them once.
constexpr std::size_t REMEMBERED = 4;
std::array<std::string, REMEMBERED> said;
std::size_t next_slot = 0;

bool worth_saying(int level, std::string_view text)
{
    if (level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING))
        return true;
    return text.find("OpenSSL") != std::string_view::npos;
}

}  // namespace

void say_link_reason(const std::string& reason)
{
    for (const std::string& s : said)
        if (s == reason)
            return;
    said[next_slot] = reason;
    next_slot = (next_slot + 1) % REMEMBERED;
    FLOG_WARN(0, "FERROX: broker link: %s\n", reason.c_str());
}

void link_reasons_forgotten()
{
    for (std::string& s : said)
        s.clear();
    next_slot = 0;
}

void link_log_callback(struct mosquitto*, void*, int level, const char* text)
{
    if (text && worth_saying(level, text))
        say_link_reason(text);
}

void say_connect_failure(int rc, const char* host)
{
    std::string reason;
    if (rc == MOSQ_ERR_EAI)
        reason = std::string("host name '") + host + "' not found (" + mosquitto_strerror(rc) + ")";
    else if (rc == MOSQ_ERR_ERRNO)
        reason = std::string("connect to ") + host + " failed: " + std::strerror(errno);
    else
        reason = std::string("connect to ") + host + " failed: " + mosquitto_strerror(rc);
    say_link_reason(reason);
}

void say_connack_refusal(int result)
{
    say_link_reason(std::string("the broker refused the connection: ") +
                    mosquitto_connack_string(result));
}
