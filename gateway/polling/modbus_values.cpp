/*
 * Turns the data bytes of a Modbus reply into the JSON text of a tag's entry, and a value to be
 * written into register bytes. Both directions start by looking up the tag's data_format, and a
 * name that is not found gives a null format that each function handles. A read ends in one of
 * three ways: a value's text, nothing, or a failure with its reason. No state is kept between
 * calls.
 */
#include "gateway/polling/modbus_values.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "gateway/modbus/formats.h"
#include "gateway/polling/codec_log.h"
#include "gateway/polling/exchange.h"
#include "gateway/polling/payload.h"
#include "platform/log/log.h"

bool modbus_format_is_long(std::optional<std::string_view> data_format)
{
    const modbus_format* f = find_modbus_format(data_format);
    // An unknown or absent format counts as not long, which leaves the tag to the plain decoder.
    return f && !modbus_is_narrow(*f);
}

bool modbus_tag_is_plain(const tag_config& tag)
{
    // Coils and discrete inputs hold bits, not the registers a format describes: whatever
    // the format, the value is the first bit's true or false.
    if (tag.read_function == 1 || tag.read_function == 2)
        return true;
    // A negative bit means that the tag asks for no single bit, so bit 0 is a real choice.
    return !modbus_format_is_long(tag.data_format) && tag.value.bit < 0 && !tag.value.scaled;
}

int modbus_tag_registers(const tag_config& tag)
{
    return modbus_format_is_long(tag.data_format)
               ? modbus_tag_quantity(tag.data_format, tag.value.length)
               : logged_modbus_read_quantity(tag.data_format);
}

void log_bit_write_refused(const plc_config& plc, const tag_config& tag)
{
    FLOG(0,
         "FERROX: bit write to PLC [%s] tag [%s] refused, the register changed while it was "
         "read\n",
         text_or_empty(plc.name), text_or_empty(tag.tag_id));
}

namespace {

template <class T>
std::string decimal(T v)
{
    // 24 characters hold any 64-bit integer, whose longest text is 20 with its sign, so the result
    // of to_chars needs no error check. The end pointer sets the length; no terminator is written.
    std::array<char, 24> text{};
    return std::string(text.data(), std::to_chars(text.data(), text.data() + text.size(), v).ptr);
}

// A float64 in the exponent form float32 has always had ("%e"); nothing when not finite.
std::optional<std::string> exponent_text(double v)
{
    // Used only as a test for a finite value; the text it makes is dropped.
    if (!json_number(v, 0))
        return std::nullopt;
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%e", v);
    return std::string(text.data());
}

}  // namespace

// The cases are tried in a fixed order: text, bit, scaled number, plain number. A tag with a bit
// chosen therefore ignores its scaling.
tag_value modbus_entry_value(const tag_config& tag, std::span<const uint8_t> data)
{
    const modbus_format* f = find_modbus_format(tag.data_format);
    if (!f)
        return std::nullopt;
    const tag_value_options& o = tag.value;
    if (f->kind == modbus_value_kind::text) {
        std::array<char, MODBUS_TEXT_BYTES_MAX> text{};
        std::optional<std::size_t> n = modbus_text_of(*f, data, o.length, text);
        if (!n)
            return tag_failure("bad reply");
        // The length comes from the decoder, as the buffer need not end in a zero byte.
        return quoted_json_value(std::string_view(text.data(), *n));
    }
    if (o.bit >= 0) {
        std::optional<uint16_t> reg = modbus_register_of(*f, data);
        if (!reg)
            return tag_failure("bad reply");
        // A register of 0x0012 gives true for bit 4 and false for bit 0.
        return std::string((*reg >> o.bit) & 1 ? "true" : "false");
    }
    std::optional<modbus_number> n = modbus_number_of(*f, data);
    if (!n)
        return tag_failure("bad reply");
    // Scaling works in double, which is exact for integers only up to 2^53; larger 64-bit values
    // keep every digit only on the unscaled path below.
    if (o.scaled)
        return scaled_json_value(n->as_double(), o);
    switch (n->kind) {
        case modbus_number::form::signed_integer:
            return decimal(n->integer);
        case modbus_number::form::unsigned_integer:
            return decimal(n->unsigned_integer);
        case modbus_number::form::real:
            break;
    }
    return exponent_text(n->real);
}

tag_value modbus_read_failure(const modbus_reply_fault& fault)
{
    switch (fault.kind) {
        case modbus_fault::no_reply:
            return tag_failure("timeout");
        case modbus_fault::exception:
            return tag_exception(fault.exception_code);
        case modbus_fault::crc:
            return tag_failure("crc");
        // Any other kind of fault is reported as a reply that could not be used.
        default:
            return tag_failure("bad reply");
    }
}

bool modbus_tag_is_wide(const tag_config& tag)
{
    return modbus_format_is_long(tag.data_format);
}

std::optional<std::size_t> modbus_wide_value_data(const tag_config& tag, const char* value,
                                                  std::span<uint8_t, MODBUS_TEXT_BYTES_MAX> out)
{
    const modbus_format* f = find_modbus_format(tag.data_format);
    if (!f || !value)
        return std::nullopt;
    if (f->kind == modbus_value_kind::text)
        return modbus_text_write_data(*f, value, tag.value.length, out);
    std::optional<std::array<uint8_t, 8>> d = modbus_wide_write_data(*f, value);
    if (!d)
        return std::nullopt;
    // `out` is sized for the longest text, so the eight bytes of a 64-bit value fill only its
    // start; the returned size tells how many count.
    std::copy(d->begin(), d->end(), out.begin());
    return d->size();
}

uint16_t modbus_bit_written(const tag_config& tag, uint16_t reg, const char* value)
{
    // Only the exact text "true" sets the bit; anything else, a null value included, clears it.
    return modbus_with_bit(reg, tag.value.bit, value && std::string_view(value) == "true");
}

std::optional<uint16_t> modbus_bit_register(const tag_config& tag, std::span<const uint8_t> data)
{
    const modbus_format* f = find_modbus_format(tag.data_format);
    return f ? modbus_register_of(*f, data) : std::nullopt;
}

number_kind modbus_tag_write_kind(const tag_config& tag)
{
    // The chosen bit decides before function and format do, as such a tag accepts only true or
    // false.
    if (tag.value.bit >= 0)
        return number_kind::bit;
    return modbus_write_kind(tag.write_function, tag.data_format);
}
