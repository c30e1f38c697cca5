/*
 * Turns the data bytes of Modbus replies into numbers, register words or text, tells why a read
 * gave no value, and makes the bytes and function 16 frames of writes. On a read the data is first
 * cut out of the reply, then decoded by the kind, width and byte order in the format's row. On a
 * write the value's bytes are made first and then handed to a frame builder. Cutting out the data
 * checks neither CRC nor function code; for RTU that is the work of modbus_rtu_read_fault. No
 * state is kept between calls, and refused input gives nullopt, an empty span or 0.
 */
#include <bit>
#include <charconv>
#include <cstring>
#include <string_view>
#include <system_error>

#include "gateway/modbus/formats.h"
#include "gateway/modbus/modbus.h"
#include "platform/text_number/text_number.h"

namespace {

constexpr std::size_t RTU_DATA_OFFSET = 3;  // unit, function, byte count
constexpr std::size_t TCP_DATA_OFFSET = 9;  // MBAP header, function, byte count
constexpr long RTU_EXCEPTION_SIZE = 5;      // unit, function | 0x80, code, CRC
constexpr long TCP_EXCEPTION_SIZE = 9;      // MBAP header, function | 0x80, code

// The row of a format that reads more than the plain decoder's two registers.
const modbus_format* long_row(std::optional<std::string_view> data_format)
{
    // Null stands for an unknown or missing format as well as a narrow one; in each case the
    // callers fall back on the plain rule.
    const modbus_format* f = find_modbus_format(data_format);
    return f && !modbus_is_narrow(*f) ? f : nullptr;
}

int registers_of(const modbus_format& f, int length)
{
    return f.kind == modbus_value_kind::text ? length : MODBUS_WIDE_REGISTERS;
}

// The data ends at the nearest of three limits: the bytes received, the size of the buffer and the
// byte count in the reply. The result points into the reply and lives no longer than it does.
std::span<const uint8_t> data_at(std::span<const uint8_t> reply, long length, std::size_t offset)
{
    // A failed read gives a negative length, and so does an RTU length under 2 once the CRC is
    // taken off; both must become 0 before the cast to an unsigned type.
    const std::size_t have = length <= 0 ? 0 : static_cast<std::size_t>(length);
    const std::size_t end = have < reply.size() ? have : reply.size();
    if (end <= offset)
        return {};
    // The byte count sits just before the data. The test above has made sure that this byte was
    // received.
    const std::size_t count = reply[offset - 1];
    return reply.subspan(offset, count < end - offset ? count : end - offset);
}

}  // namespace

int modbus_tag_quantity(std::optional<std::string_view> data_format, int length)
{
    const modbus_format* f = long_row(data_format);
    return f ? registers_of(*f, length) : modbus_read_quantity(data_format);
}

int modbus_tag_reply_size(std::optional<std::string_view> data_format, int length)
{
    const modbus_format* f = long_row(data_format);
    // Five bytes surround the data: unit, function, byte count and the two of the CRC. A text of 5
    // registers gives 5 + 10 = 15.
    return f ? 5 + 2 * registers_of(*f, length) : modbus_read_reply_size(data_format);
}

std::span<const uint8_t> modbus_rtu_data(std::span<const uint8_t> reply, long length)
{
    // The CRC's two bytes close the frame.
    return data_at(reply, length - 2, RTU_DATA_OFFSET);
}

std::span<const uint8_t> modbus_tcp_data(std::span<const uint8_t> reply, long length)
{
    return data_at(reply, length, TCP_DATA_OFFSET);
}

double modbus_number::as_double() const
{
    // The kind says which field holds the value. Integers beyond 2^53 may be rounded:
    // 9007199254740993 becomes 9007199254740992.
    switch (kind) {
        case form::signed_integer:
            return static_cast<double>(integer);
        case form::unsigned_integer:
            return static_cast<double>(unsigned_integer);
        case form::real:
            break;
    }
    return real;
}

std::optional<modbus_number> modbus_number_of(const modbus_format& f, std::span<const uint8_t> data)
{
    using k = modbus_value_kind;
    // Data longer than the format is accepted and its first bytes are used; shorter data is
    // refused, which also keeps the copies below within bounds.
    if (f.kind == k::text || data.size() < f.width)
        return std::nullopt;
    modbus_number n;
    if (f.width == 8) {
        std::array<uint8_t, 8> d{};
        std::copy(data.begin(), data.begin() + 8, d.begin());
        const uint64_t x = modbus_assemble64(f, d);
        if (f.kind == k::int64) {
            // The kind is left alone here and in the signed cases below, which rely on a new
            // modbus_number being a signed_integer.
            n.integer = static_cast<int64_t>(x);
        } else if (f.kind == k::uint64) {
            n.kind = modbus_number::form::unsigned_integer;
            n.unsigned_integer = x;
        } else {
            n.kind = modbus_number::form::real;
            // The bits are taken over unchanged, so -0.0 and the infinities survive.
            n.real = std::bit_cast<double>(x);
        }
        return n;
    }
    std::array<uint8_t, 4> d{};
    std::copy(data.begin(), data.begin() + f.width, d.begin());
    const uint32_t x = modbus_assemble(f, d);
    switch (f.kind) {
        case k::int8:
            // Narrowing first is what brings the sign back: 0xFE becomes -2, where widening x
            // directly would give 254.
            n.integer = static_cast<int8_t>(x);
            break;
        case k::int16:
            n.integer = static_cast<int16_t>(x);
            break;
        case k::int32:
            n.integer = static_cast<int32_t>(x);
            break;
        case k::float32:
            n.kind = modbus_number::form::real;
            n.real = static_cast<double>(std::bit_cast<float>(x));
            break;
        default:  // the unsigned formats of up to 32 bits
            n.kind = modbus_number::form::unsigned_integer;
            n.unsigned_integer = x;
            break;
    }
    return n;
}

std::optional<uint16_t> modbus_register_of(const modbus_format& f, std::span<const uint8_t> data)
{
    if (!modbus_is_16bit(f) || data.size() < 2)
        return std::nullopt;
    return static_cast<uint16_t>(modbus_assemble(f, {data[0], data[1], 0, 0}));
}

uint16_t modbus_with_bit(uint16_t reg, int bit, bool on)
{
    // The mask folds any bit number into 0 to 15, so the shift stays in range; 16 would act on bit
    // 0.
    const auto mask = static_cast<uint16_t>(1u << (bit & 15));
    return static_cast<uint16_t>(on ? reg | mask : reg & ~mask);
}

std::optional<std::size_t> modbus_text_of(const modbus_format& f, std::span<const uint8_t> data,
                                          int registers, std::span<char> out)
{
    if (f.kind != modbus_value_kind::text || registers < 0)
        return std::nullopt;
    const auto bytes = 2 * static_cast<std::size_t>(registers);
    // Both spans are checked for the full length before the first write, so a refused call leaves
    // the output untouched.
    if (data.size() < bytes || out.size() < bytes)
        return std::nullopt;
    for (std::size_t i = 0; i < bytes; i += 2) {
        out[i] = static_cast<char>(data[f.low_first ? i + 1 : i]);
        out[i + 1] = static_cast<char>(data[f.low_first ? i : i + 1]);
    }
    std::size_t n = bytes;
    // Only the end is cut, so NULs and spaces inside the text stay. Nothing but padding gives 0,
    // an empty text and not a refusal. The cut bytes remain in the output and no terminator is
    // added.
    while (n > 0 && (out[n - 1] == '\0' || out[n - 1] == ' '))
        --n;
    return n;
}

modbus_reply_fault modbus_rtu_read_fault(std::span<const uint8_t> reply, long length, int function,
                                         int expected)
{
    const long have =
        length < static_cast<long>(reply.size()) ? length : static_cast<long>(reply.size());
    if (have <= 0)
        return {modbus_fault::no_reply, 0};
    // Exceptions are looked for before the length is compared, since their five bytes would fail a
    // comparison with the length of a good reply. Function 3 is answered with 0x83.
    if (have >= RTU_EXCEPTION_SIZE && reply[1] == ((function | 0x80) & 0xFF)) {
        const uint16_t crc = modbus_crc16(reply.first(3));
        if (reply[3] == (crc & 0xFF) && reply[4] == (crc >> 8))
            return {modbus_fault::exception, reply[2]};
    }
    if (have != expected)
        return {modbus_fault::bad_reply, 0};  // cut short, or more than asked for
    // At this point the length is right, so whatever the validity check turns down is reported as
    // a CRC fault.
    if (!modbus_rtu_response_is_valid(reply, have))
        return {modbus_fault::crc, 0};
    return {};
}

// No path here returns modbus_fault::none, so the answer has a meaning only for a read already
// known to have given no value.
modbus_reply_fault modbus_tcp_read_fault(std::span<const uint8_t> reply, long length, int function)
{
    if (length <= 0)
        return {modbus_fault::no_reply, 0};
    if (length >= TCP_EXCEPTION_SIZE && reply.size() >= 9 && reply[7] == ((function | 0x80) & 0xFF))
        return {modbus_fault::exception, reply[8]};
    return {modbus_fault::bad_reply, 0};
}

// ---- Writes ----

std::optional<std::array<uint8_t, 8>> modbus_wide_write_data(const modbus_format& f,
                                                             const char* text)
{
    if (f.width != 8 || !text)
        return std::nullopt;
    const std::string_view t(text);
    const char* end = t.data() + t.size();
    uint64_t x = 0;
    std::from_chars_result r{};
    if (f.kind == modbus_value_kind::int64) {
        int64_t v = 0;
        r = std::from_chars(t.data(), end, v);
        x = static_cast<uint64_t>(v);
    } else if (f.kind == modbus_value_kind::uint64) {
        r = std::from_chars(t.data(), end, x);
    } else {
        double v = 0;
        if (!text_to_double(t, v))
            return std::nullopt;
        // text_to_double reports by its return value, so the end is set by hand to pass the check
        // shared with the integers; the error code is still clear from the initialisation.
        r.ptr = end;
        x = std::bit_cast<uint64_t>(v);
    }
    // The whole text must be used up: "12x" stops early, and an empty text or a number out of
    // range sets the error code.
    if (r.ec != std::errc() || r.ptr != end)
        return std::nullopt;
    return modbus_split64(f, x);
}

std::optional<std::size_t> modbus_text_write_data(const modbus_format& f, std::string_view text,
                                                  int registers, std::span<uint8_t> out)
{
    if (f.kind != modbus_value_kind::text || registers < 1)
        return std::nullopt;
    const auto bytes = 2 * static_cast<std::size_t>(registers);
    if (text.size() > bytes || out.size() < bytes)
        return std::nullopt;
    for (std::size_t i = 0; i < bytes; ++i) {
        const auto c = static_cast<uint8_t>(i < text.size() ? text[i] : '\0');
        // Flipping the lowest bit of the index swaps 0 with 1 and 2 with 3. The byte count is
        // even, so the swapped index never leaves the range.
        out[f.low_first ? i ^ 1 : i] = c;  // low first: each pair of characters swapped
    }
    return bytes;
}

namespace {

// Unit, function 16, address, quantity, byte count and the data.
std::size_t put_registers_pdu(std::span<uint8_t> at, int unit, int address,
                              std::span<const uint8_t> data)
{
    const std::size_t registers = data.size() / 2;
    at[0] = static_cast<uint8_t>(unit & 0xFF);
    at[1] = 16;
    at[2] = static_cast<uint8_t>((static_cast<uint32_t>(address) >> 8) & 0xFF);
    at[3] = static_cast<uint8_t>(static_cast<uint32_t>(address) & 0xFF);
    // At most 64 registers get past fits, so the quantity's high byte is zero, and the byte count,
    // at most 128, fits its single byte.
    at[4] = 0;
    at[5] = static_cast<uint8_t>(registers);
    at[6] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), at.begin() + 7);
    return 7 + data.size();
}

bool fits(std::span<const uint8_t> data)
{
    return !data.empty() && data.size() % 2 == 0 && data.size() <= MODBUS_TEXT_BYTES_MAX;
}

}  // namespace

std::size_t build_modbus_rtu_registers_write(
    std::span<uint8_t, MODBUS_RTU_REGISTERS_WRITE_SIZE> out, int unit, int address,
    std::span<const uint8_t> data)
{
    // Cleared before the data is checked, so a refused write leaves zeros and not an earlier
    // frame.
    std::fill(out.begin(), out.end(), 0);
    if (!fits(data))
        return 0;
    const std::size_t body = put_registers_pdu(out, unit, address, data);
    // The CRC covers the body, so it is added once the body is complete; its two bytes are the 2
    // in the returned size.
    append_modbus_crc(out, body);
    return body + 2;
}

std::size_t build_modbus_tcp_registers_write(
    std::span<uint8_t, MODBUS_TCP_REGISTERS_WRITE_SIZE> out, int unit, int address,
    std::span<const uint8_t> data)
{
    std::fill(out.begin(), out.end(), 0);
    if (!fits(data))
        return 0;
    const std::size_t pdu =
        put_registers_pdu(std::span<uint8_t>(out).subspan(6), unit, address, data);
    out[1] = 1;  // transaction 1, protocol 0
    // The length field counts from the unit onwards and leaves out the first six bytes: four data
    // bytes give 7 + 4 = 11, sent as 00 0B.
    out[4] = static_cast<uint8_t>(pdu >> 8);
    out[5] = static_cast<uint8_t>(pdu & 0xFF);
    return 6 + pdu;
}
