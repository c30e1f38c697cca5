#include "portwatch/text.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log/log.h"

namespace pw {

int get_regex_string(const char* pattern, std::string& output, const std::string& input, int group)
{
    output.clear();
    regex_t re;
    if (regcomp(&re, pattern, REG_EXTENDED | REG_NEWLINE) != 0) {
        ULOG_CRIT("Could not compile regex. Exiting...");
        return -1;
    }
    regmatch_t m[2];
    int rc = regexec(&re, input.c_str(), 2, m, 0);
    regfree(&re);
    if (rc != 0)
        return rc;
    const regmatch_t& want = group ? m[1] : m[0];
    if (want.rm_so >= 0 && want.rm_eo >= want.rm_so) {
        output.assign(input, static_cast<size_t>(want.rm_so),
                      static_cast<size_t>(want.rm_eo - want.rm_so));
    }
    return 0;
}

long long file_size(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    return static_cast<long long>(st.st_size);
}

std::optional<std::string> read_file(const char* path, long long limit)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text(limit > 0 ? static_cast<size_t>(limit) : 0, '\0');
    size_t got = 0;
    // A read can be short or interrupted by a signal, so it is repeated until the limit or the end
    // of the file.
    while (got < text.size()) {
        ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    text.resize(got);
    return text;
}

}  // namespace pw
