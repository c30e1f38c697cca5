#include "gateway/core/log.h"

#include <syslog.h>

#include <cstdarg>

void ferrox_log_write(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(LOG_INFO, fmt, ap);
    va_end(ap);
}
