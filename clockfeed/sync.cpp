#include "clockfeed/sync.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "clockfeed/config.h"
#include "clockfeed/defaults.h"
#include "clockfeed/log.h"
#include "platform/cellq/cellq.h"
#include "platform/uloop/uloop.h"

namespace {

namespace d = clockfeed_defaults;

uloop_timeout sync_timer{};
long long sync_interval_ms = 0;

struct fd_guard {
    int fd = -1;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};

// A connected socket to the modem daemon, or -1 with the system error on standard error.
int connect_celld()
{
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        std::perror("Cannot create socket");
        return -1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, d::celld_socket, sizeof addr.sun_path - 1);
    socklen_t len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(addr.sun_path));
    if (connect(sock, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        std::perror("Cannot connect to unix socket");
        close(sock);
        return -1;
    }
    return sock;
}

void set_clock_from(const char* answer)
{
    CLOCKFEED_LOG(3, "Sync time: %s\n", answer);
    time_t seconds = 0;
    if (!modem_time_to_epoch(answer, &seconds)) {
        // Setting the clock from a text that is no time would throw it years off.
        CLOCKFEED_LOG(0, "Failed to parse operator time: %s\n", answer);
        return;
    }
    timeval tv{seconds, 0};
    if (settimeofday(&tv, nullptr) != 0)
        CLOCKFEED_LOG(0, "Failed to operator station sync the time\n");
}

}  // namespace

int next_sync_delay_ms(long long interval_ms)
{
    if (interval_ms <= 0)
        return -1;
    return interval_ms > INT_MAX ? INT_MAX : static_cast<int>(interval_ms);
}

void start_sync(const clockfeed_config& cfg)
{
    sync_interval_ms = cfg.interval_ms;
    if (sync_interval_ms <= 0)
        CLOCKFEED_LOG(0, "Sync interval of %lld ms is not positive, syncing once at start only\n",
                      sync_interval_ms);
    else if (sync_interval_ms > INT_MAX)
        CLOCKFEED_LOG(0, "Sync interval of %lld ms is too long, syncing every %d ms\n",
                      sync_interval_ms, INT_MAX);
    sync_timer.cb = sync_step;
    uloop_timeout_set(&sync_timer, d::first_sync_delay_ms);
}

bool modem_time_to_epoch(const char* text, time_t* out)
{
    tm broken{};
    const char* end = strptime(text, d::time_format, &broken);
    if (!end)
        return false;
    broken.tm_isdst = -1;  // the local rules decide daylight saving
    time_t seconds = mktime(&broken);
    if (seconds == static_cast<time_t>(-1))
        return false;
    *out = seconds;
    return true;
}

void sync_step(uloop_timeout* t)
{
    std::unique_ptr<char, free_deleter> buffer(static_cast<char*>(std::malloc(d::answer_size)));
    if (!buffer) {
        CLOCKFEED_LOG(0, "Failed to allocate buffer\n");
        std::exit(1);
    }
    buffer.get()[0] = '\0';
    fd_guard sock{connect_celld()};
    if (sock.fd < 0) {
        CLOCKFEED_LOG(0, "Failed to connect to celld socket\n");
        std::exit(1);
    }
    char* answer = buffer.get();
    cellq_modem* modem = get_modem();
    if (cellq_get_modem_time(sock.fd, modem, d::time_source, &answer) != 0)
        CLOCKFEED_LOG(0, "Failed to get operator time err: %s\n", answer);
    else
        set_clock_from(answer);
    int delay = next_sync_delay_ms(sync_interval_ms);
    if (delay >= 0)
        uloop_timeout_set(t, delay);
}
