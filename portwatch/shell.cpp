#include "portwatch/shell.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace pw {

int run_shell(const char* fixed_command)
{
    std::fflush(stdout);  // keep our own lines ahead of the command's output
    int status = std::system(fixed_command);
    if (status == -1)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return status == 0 ? -1 : status;
}

}  // namespace pw
