// portwatch's reading of a tty event: the device name check, the USB interface directory and
// interface number in DEVPATH, the confinement of that directory to sysfs, and the product
// and USB ids from the interface's uevent text. The input is split at the first two 0x01
// bytes into DEVNAME, DEVPATH and the uevent text. Checks: a name taken as plain cannot leave
// /dev, a directory taken as confined cannot leave /sys, the pieces come from their input,
// the interface number is decimal and the ids are padded to four upper-case characters.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "portwatch/event.h"

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// What regexec sees of an environment value or a file text: up to its first NUL.
std::string c_text(std::string_view piece)
{
    return std::string(piece.substr(0, piece.find('\0')));
}

bool has_dot_component(const std::string& path)
{
    const std::string wrapped = "/" + path + "/";
    return wrapped.find("/../") != std::string::npos || wrapped.find("/./") != std::string::npos;
}

void check_devname(const std::string& devname)
{
    if (!pw::is_plain_device_name(devname))
        return;
    check(!devname.empty() && devname.find('/') == std::string::npos);
    check(devname != "." && devname != "..");
}

void check_devpath(const std::string& devpath)
{
    const std::string seen = c_text(devpath);
    if (std::optional<std::string> dir = pw::interface_dir_of(devpath)) {
        check(!dir->empty() && dir->front() != '/' && seen.find(*dir) != std::string::npos);
        check(dir->find('\n') == std::string::npos);
        if (pw::is_confined_sysfs_path(*dir))
            check(!has_dot_component(*dir));
    }
    if (std::optional<std::string> number = pw::interface_number_of(devpath)) {
        check(!number->empty() && seen.find(*number) != std::string::npos);
        for (char c : *number)
            check(c >= '0' && c <= '9');
    }
}

void check_id(const std::optional<std::string>& id)
{
    if (!id)
        return;
    check(id->size() >= 4);
    for (char c : *id)
        check(!(c >= 'a' && c <= 'z'));
}

void check_uevent(const std::string& uevent)
{
    std::optional<std::string> product = pw::product_of(uevent);
    if (!product)
        return;
    check(c_text(uevent).find("PRODUCT=" + *product) != std::string::npos);
    check(product->find('/') != std::string::npos && product->find('\n') == std::string::npos);
    check_id(pw::derive_vid(*product));
    check_id(pw::derive_pid(*product));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t a = in.find('\x01');
    size_t b = a == std::string_view::npos ? a : in.find('\x01', a + 1);
    std::string devname(in.substr(0, a));
    std::string devpath(a == std::string_view::npos ? std::string_view()
                                                    : in.substr(a + 1, b - a - 1));
    std::string uevent(b == std::string_view::npos ? std::string_view() : in.substr(b + 1));
    check_devname(devname);
    check_devpath(devpath);
    check_uevent(uevent);
    return 0;
}
