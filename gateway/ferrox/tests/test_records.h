// Small record builders for the codec tests.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gateway/core/records.h"

// Builds a plc_config that holds one tag and one alert, each at index 0 with its count set to 1
// and both given the same type code and address, so one record serves reads, writes and alarms.
// The hex helpers turn bytes into text for comparison; the container form hands its data and size
// to the pointer form.
inline std::unique_ptr<plc_config> plc_with_tag(int data_type, int address,
                                                std::optional<std::string> format = {},
                                                int read_function = 3, int write_function = 16)
{
    auto plc = std::make_unique<plc_config>();
    auto tag = std::make_unique<tag_config>();
    tag->data_type = data_type;
    tag->address = address;
    tag->data_format = std::move(format);
    tag->read_function = read_function;
    tag->write_function = write_function;
    tag->name = "test tag";
    plc->tags[0] = std::move(tag);
    plc->tag_count = 1;
    auto alert = std::make_unique<alert_config>();
    alert->data_type = data_type;
    alert->address = address;
    plc->alarm_tags[0] = std::move(alert);
    plc->alarm_tag_count = 1;
    return plc;
}

inline std::string hex(const uint8_t* p, std::size_t n)
{
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // The space precedes every pair but the first, so 0x0A, 0xFF gives "0A FF".
        if (i)
            s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

template <typename C>
std::string hex(const C& c)
{
    return hex(c.data(), c.size());
}
