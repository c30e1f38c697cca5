#include "gateway/polling/clock.h"

#include "platform/log/log.h"

int64_t timeval_to_ms(const timeval& tv)
{
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t current_time_ms()
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    int64_t ms = timeval_to_ms(tv);
    FLOG(4, "current time in ms:%lld\n", static_cast<long long>(ms));
    return ms;
}
