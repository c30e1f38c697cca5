#include "gateway/polling/ferrox_values.h"

#include <array>

#include "gateway/ferrox/ferrox.h"
#include "gateway/polling/codec_log.h"
#include "gateway/polling/defaults.h"
#include "gateway/polling/payload.h"

namespace {

std::optional<double> number_of(const ferrox_value& v)
{
    switch (v.type_code) {
        case FERROX_MI:
        case FERROX_ML:
            return v.integer;
        case FERROX_DW:
            return v.unsigned_integer;
        case FERROX_MF:
            return static_cast<double>(v.real);
        default:
            return std::nullopt;
    }
}

}  // namespace

tag_value ferrox_entry_value(int type_code, std::span<const uint8_t> data, bool quoted,
                             const tag_value_options* options)
{
    auto value = decode_ferrox_value(type_code, data);
    if (!value)
        return std::nullopt;  // an operand type without a decoding gives no entry
    log_ferrox_value(*value);
    if (options && options->scaled)
        if (std::optional<double> raw = number_of(*value))
            return scaled_json_value(*raw, *options);
    // Room for the widest text: a float near 3.4e38 takes 47 characters in fixed notation,
    // and a cut text would still read as a number, only a wrong one.
    std::array<char, FERROX_VALUE_TEXT_SIZE> text{};
    ferrox_value_text(*value, text);
    return quoted ? quoted_json_value(text.data()) : bare_json_value(text.data());
}

alert_bit ferrox_alert_bit(int type_code, std::span<const uint8_t> data)
{
    if (type_code != FERROX_MB || data.empty())
        return std::nullopt;
    return data[0] & 1;
}
