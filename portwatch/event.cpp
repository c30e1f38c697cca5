/*
 * Turns the environment of one hotplug event, and the texts found through it, into separate
 * strings. Two predicates decide whether a name or path may be joined to a fixed directory, and
 * the other functions cut pieces out with regular expressions. The result of product_of is the
 * input that derive_vid and derive_pid expect. No state is kept, and text that does not match
 * gives nullopt.
 */
#include "portwatch/event.h"

#include <cstdlib>

#include "portwatch/text.h"

namespace pw {

namespace {

constexpr const char* kInterfaceDirPattern = "[^/].*:[0-9]+.[0-9]+";
constexpr const char* kInterfaceNumberPattern = ".*:[0-9]+.([0-9]+).*";
constexpr const char* kProductPattern = "PRODUCT=([[:alnum:]]+/[[:alnum:]]*[^/])";

std::optional<std::string> match(const char* pattern, const std::string& input, int group)
{
    std::string out;
    if (get_regex_string(pattern, out, input, group) != 0)
        return std::nullopt;
    return out;
}

// An unset variable gives nullopt, while one set to nothing gives an empty string.
std::optional<std::string> env(const char* name)
{
    const char* v = std::getenv(name);
    if (!v)
        return std::nullopt;
    return std::string(v);
}

bool plain_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
}

}  // namespace

hotplug_event read_environment()
{
    return hotplug_event{env("ACTION"), env("DEVNAME"), env("DEVPATH"), env("MAJOR"), env("MINOR")};
}

bool is_plain_device_name(const std::string& name)
{
    if (name.empty() || name.front() == '.')
        return false;
    for (char c : name) {
        if (!plain_char(c))
            return false;
    }
    return true;
}

bool is_confined_sysfs_path(const std::string& path)
{
    size_t start = 0;
    // Compares whole components, so "a/.." is refused but "a/..b" passes. Empty components, as
    // from a leading slash, are accepted.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string_view part(path.data() + start, end - start);
        if (part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

std::optional<std::string> interface_dir_of(const std::string& devpath)
{
    return match(kInterfaceDirPattern, devpath, 0);
}

std::optional<std::string> interface_number_of(const std::string& devpath)
{
    return match(kInterfaceNumberPattern, devpath, 1);
}

std::optional<std::string> product_of(const std::string& uevent)
{
    // PRODUCT=5c6/9215/318 gives "5c6/9215": the match stops before the second slash.
    return match(kProductPattern, uevent, 1);
}

}  // namespace pw

namespace pw {

namespace {

constexpr const char* kVidPattern = "^[[:alnum:]]+[^/]";
constexpr const char* kPidPattern = "^[[:alnum:]]+/([[:alnum:]]*)";
constexpr size_t kIdWidth = 4;

std::optional<std::string> padded_id(const char* pattern, const std::string& product, int group)
{
    std::string id;
    if (get_regex_string(pattern, id, product, group) != 0)
        return std::nullopt;
    // "5c6" is one short of four, so it becomes "05c6" here and "05C6" below. Longer ids are not
    // cut.
    if (id.size() < kIdWidth)
        id.insert(0, kIdWidth - id.size(), '0');
    for (char& c : id) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return id;
}

}  // namespace

std::optional<std::string> derive_vid(const std::string& product)
{
    return padded_id(kVidPattern, product, 0);
}

std::optional<std::string> derive_pid(const std::string& product)
{
    return padded_id(kPidPattern, product, 1);
}

}  // namespace pw
