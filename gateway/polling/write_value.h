// A cloud write value checked against what the tag can hold, before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/records/records.h"
#include "platform/text_number/text_number.h"

// `json` is the value as the request carried it (its JSON text: 520, "520", true, ...).
// Taken are a JSON number, or a text that is a whole decimal number, that fits the kind
// (for a float tag any JSON number in a text, as set points have always been sent); for a
// bit true/false, "true"/"false", 0 and 1. Gives the text the request builders
// take ("true"/"false" for bits), or nothing when the value does not fit.
std::optional<std::string> checked_write_value(number_kind kind, std::string_view json);

// The same for a tag whose options change what is written. A scaled tag's value (a JSON
// number, or a text holding one) is converted back, (v - offset) / scale, and must then be
// a whole raw value (within 1e-9 of it, relative) that fits an integer kind, or a finite
// value that fits a float kind. A text tag takes a JSON string of at most 2 x length bytes
// without NUL characters, and gives its bytes.
std::optional<std::string> checked_tag_write_value(const tag_config& tag, number_kind kind,
                                                   std::string_view json);
