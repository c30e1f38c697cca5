#include "gateway/polling/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "gateway/records/decimal.h"
#include "platform/log/log.h"

// ---- TCP ----

// An IPv4 stream socket with the PLC's receive time-out, or an empty one (logged).
static unique_fd make_plc_socket(int timeout)
{
    unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
    if (!fd) {
        int err = errno;
        FLOG_WARN(0, "FERROX: unable to create socket\n");
        FLOG_WARN(0, "sockfd:%d, errno:%d, error:%s\n", fd.get(), err, strerror(err));
        FLOG_WARN(0, "FERROX: --------------------------\n");
        return fd;
    }
    timeval rcv{};
    rcv.tv_sec = timeout > 0 ? timeout : 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv);
    return fd;
}

int connect_to_plc(int port, const char* ip_address, int timeout, const connect_watch* watch)
{
    FLOG(2, "connecting to %s:%d (%ds timeout)\n", ip_address ? ip_address : "", port, timeout);
    unique_fd fd = make_plc_socket(timeout);
    if (!fd)
        return -1;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (!ip_address || inet_pton(AF_INET, ip_address, &addr.sin_addr) != 1) {
        FLOG(2, "inet pton error\n");
        return -1;
    }

    for (;;) {
        FLOG(2, "While connect\n");
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            break;
        const int error = errno;
        FLOG(2, "unable to connect to socket, going  to retry\n");
        if (watch && watch->failed)
            watch->failed(watch->context, error);
        // A socket whose connect failed is in no state to be trusted again: start afresh.
        fd.reset();
        sleep(CONNECT_RETRY_PAUSE_S);
        fd = make_plc_socket(timeout);
        if (!fd)
            return -1;
    }
    FLOG(2, "successfully connected to server\n");
    return fd.release();
}

// ---- Serial line ----

namespace {

struct baud_entry {
    std::string_view text;
    speed_t speed;
    int response_wait_us;  // pause before the first read of a reply
};

constexpr std::array<baud_entry, 7> baud_table{{
    {"2400", B2400, 45000},
    {"4800", B4800, 22500},
    {"9600", B9600, 11000},
    {"19200", B19200, 6000},
    {"38400", B38400, 3000},
    {"57600", B57600, 1800},
    {"115200", B115200, 1000},
}};

constexpr int UNSUPPORTED_BAUD_WAIT_US = 1000;

struct char_size_entry {
    int databits;
    tcflag_t flag;
};

// Any other databits value gives CS8.
constexpr std::array<char_size_entry, 3> char_size_table{{{5, CS5}, {6, CS6}, {7, CS7}}};

bool text_is(const opt_text& t, std::string_view word)
{
    return t && *t == word;
}

}  // namespace

serial_line_settings serial_line_settings_for(const opt_text& baud_rate)
{
    serial_line_settings line;
    line.response_wait_us = UNSUPPORTED_BAUD_WAIT_US;
    if (!baud_rate)
        return line;
    for (const auto& e : baud_table) {
        if (*baud_rate == e.text) {
            line.ok = true;
            line.speed = e.speed;
            line.response_wait_us = e.response_wait_us;
            break;
        }
    }
    return line;
}

termios build_serial_termios(const termios& current, const serial_line_settings& line,
                             const plc_config& plc)
{
    termios tio = current;
    tio.c_iflag = 0;
    // OPOST stays off, so the output flags below never process anything.
    tio.c_oflag = ONLCR | OCRNL | ONOCR;
    // No ICANON, ECHO or ISIG: raw, non-canonical input, not echoed.
    tio.c_lflag = ECHOE | ECHOK | ECHOCTL | ECHOKE;

    tcflag_t cflag = CREAD | HUPCL | CLOCAL;
    int databits = decimal_int(text_or_empty(plc.databits));
    tcflag_t size = CS8;
    for (const auto& e : char_size_table)
        if (e.databits == databits)
            size = e.flag;
    cflag |= size;
    if (decimal_int(text_or_empty(plc.stopbits)) != 1)
        cflag |= CSTOPB;
    if (text_is(plc.parity, "none"))
        cflag &= ~PARENB;
    else if (text_is(plc.parity, "even"))
        cflag = (cflag | PARENB) & ~PARODD;
    else
        cflag |= PARENB | PARODD;
    tio.c_cflag = cflag;

    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, line.speed);
    cfsetospeed(&tio, line.speed);
    return tio;
}

namespace {

// A kernel device name as portwatch writes it: no directories, no way out of /dev.
bool is_plain_device_name(std::string_view name)
{
    if (name.empty() || name.find('/') != std::string_view::npos ||
        name.find("..") != std::string_view::npos)
        return false;
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7f)
            return false;
    return true;
}

struct usb_lookup {
    bool found = false;  // false: no usable name in the file (logged)
    bool plain = false;  // the name is a plain kernel device name
    std::string path;
};

// The names portwatch records for an adapter: "ttyUSB" or "ttyACM" and the kernel's number,
// as long as portwatch records them (paths::usb_name_max).
bool is_adapter_name(std::string_view name)
{
    if (!name.starts_with("ttyUSB") && !name.starts_with("ttyACM"))
        return false;
    const std::string_view number = name.substr(6);
    if (number.empty() || name.size() > static_cast<std::size_t>(paths::usb_name_max))
        return false;
    for (char c : number)
        if (c < '0' || c > '9')
            return false;
    return true;
}

constexpr const char* USB_PATH_REFUSED =
    "FERROX: USB device path file refused (not a regular file of root's, writable by root "
    "alone, holding one adapter name), make sure the USB device is connected!\n";

// The USB adapter's device path from the file portwatch writes. The file sits in
// world-writable /tmp, so it is trusted only when it is root's own regular file that no one
// else may write, and holds nothing but an adapter's kernel name; what it holds otherwise
// is never logged (it may be the start of some other file a link pointed at).
usb_lookup usb_device_path(const serial_device_env& env)
{
    usb_lookup r;
    // No links, and no blocking open on a FIFO planted at the path.
    unique_fd fd(open(env.usb_path_file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            FLOG_WARN(0, "USB device path not found, make sure the USB device is connected!\n");
        else
            FLOG_WARN(0, "%s", USB_PATH_REFUSED);
        return r;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        FLOG_WARN(0, "%s", USB_PATH_REFUSED);
        return r;
    }
    // The longest name, its line end, and one byte more to tell a longer file.
    char line[paths::usb_name_max + 2] = {};
    const long n = read(fd.get(), line, sizeof line);
    if (n <= 0) {
        FLOG_WARN(0, "USB device path empty, make sure the USB device is connected!\n");
        return r;
    }
    std::string_view name(line, static_cast<std::size_t>(n));
    if (name.ends_with('\n'))
        name.remove_suffix(1);
    if (!is_adapter_name(name) || !is_plain_device_name(name)) {
        FLOG_WARN(0, "%s", USB_PATH_REFUSED);
        return r;
    }
    r.found = true;
    r.plain = true;
    r.path = std::string(env.device_dir) + "/" + std::string(name);
    FLOG(4, "USB device path found:[%s]\n", r.path.c_str());
    return r;
}

bool is_terminal_node(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && isatty(fd);
}

// Opens `path` only when it is a terminal device; an empty descriptor (logged) otherwise.
unique_fd open_serial_node(const std::string& path, bool refused)
{
    unique_fd fd;
    struct stat st {};
    // Check before opening too: opening some other kind of node can already do harm.
    if (!refused && stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
        fd.reset(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
        if (fd && !is_terminal_node(fd.get()))
            fd.reset();
    }
    if (!fd)
        FLOG_WARN(0, "FERROX: unable to open serial device '%s'", path.c_str());
    return fd;
}

}  // namespace

unique_fd open_serial_line_in(plc_config& plc, const serial_device_env& env)
{
    serial_line_settings line = serial_line_settings_for(plc.baud_rate);
    plc.shared.serial_response_wait = line.response_wait_us;
    if (!line.ok) {
        FLOG_WARN(0, "FERROX: Unable to initiate serial device, baud rate not supported\n");
        return {};
    }
    FLOG(4, "initiating %s serial device\n", text_or_empty(plc.serial_device));
    FLOG(4, "Baudrate:%s, databits:%s, parity:%s, stopbits:%s\n", text_or_empty(plc.baud_rate),
         text_or_empty(plc.databits), text_or_empty(plc.parity), text_or_empty(plc.stopbits));

    std::string path;
    bool refused = false;
    if (text_is(plc.serial_device, "rs232")) {
        FLOG(4, "initiating RS232 serial device\n");
        path = env.rs232_path;
    } else if (text_is(plc.serial_device, "rs485")) {
        FLOG(4, "initiating RS485 serial device\n");
        path = env.rs485_path;
    } else if (text_is(plc.serial_device, "usb")) {
        FLOG(4, "initiating USB serial device\n");
        usb_lookup usb = usb_device_path(env);
        if (!usb.found)
            return {};
        refused = !usb.plain;
        path = usb.path;
    } else {
        FLOG_WARN(0, "FERROX: Unable to initiate serial devices - device unkown\n");
        return {};
    }

    unique_fd fd = open_serial_node(path, refused);
    if (!fd)
        return {};
    termios current{};
    tcgetattr(fd.get(), &current);
    termios tio = build_serial_termios(current, line, plc);
    // A line that refuses some attributes still gets used: failures here are ignored.
    env.apply_attributes(fd.get(), TCSANOW, &tio);
    sleep(env.settle_pause_s);
    FLOG(4, "Initiated successfully\n");
    return fd;
}

unique_fd open_serial_line(plc_config& plc)
{
    return open_serial_line_in(plc, serial_device_env{});
}
