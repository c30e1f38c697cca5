#include "portwatch/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "portwatch/defaults.h"

namespace pw {

int debug = 0;

void log_open()
{
    openlog(kLogIdent, LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL1);
}

void log_close()
{
    closelog();
}

void plog(int priority, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

void dlog(int priority, const char* fmt, ...)
{
    if (debug != 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsyslog(priority, fmt, ap);
    va_end(ap);
}

void quit(int status)
{
    // The run's texts are owned by the run and go with the process.
    log_close();
    std::fflush(stdout);
    std::exit(status);
}

}  // namespace pw
