// Text helpers: regular expression extraction, file size and whole-file reads.
#pragma once

#include <optional>
#include <string>

namespace pw {

// Matches the POSIX extended, newline-sensitive `pattern` once against `input`. On a match
// `output` gets group 1 (group non-zero) or the whole match (group 0) and 0 is returned;
// otherwise `output` is empty and the matcher's no-match result, or -1 when the pattern
// does not compile, is returned.
int get_regex_string(const char* pattern, std::string& output, const std::string& input, int group);

// Size in bytes reported for `path`, or -1 when it cannot be examined.
long long file_size(const char* path);

// At most `limit` bytes of the file (sysfs files report a page as their size and give less).
std::optional<std::string> read_file(const char* path, long long limit);

}  // namespace pw
