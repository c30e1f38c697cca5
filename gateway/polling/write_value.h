// A cloud write value checked against what the tag can hold, before anything is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/text_number/text_number.h"

// `json` is the value as the request carried it (its JSON text: 520, "520", true, ...).
// Taken are a JSON number, or a text that is a whole decimal number, that fits the kind
// (for a float tag any JSON number in a text, as set points have always been sent); for a
// bit true/false, "true"/"false", 0 and 1. Gives the text the request builders
// take ("true"/"false" for bits), or nothing when the value does not fit.
std::optional<std::string> checked_write_value(number_kind kind, std::string_view json);
