#include "portwatch/quit.h"

#include <cstdio>
#include <cstdlib>

#include "platform/log/log.h"

namespace pw {

void quit(int status)
{
    // The run's texts are owned by the run and go with the process.
    log_close();
    std::fflush(stdout);
    std::exit(status);
}

}  // namespace pw
