// Conversions of the cloud's value texts into numbers, shared by the ferrox and Modbus
// write builders. They read NUL-terminated texts the way the C library's decimal
// conversions do (leading blanks, optional sign, digits up to the first other character,
// 0 when there are none) but with fixed 32-bit limits, so that a 32-bit MIPS host and a
// 64-bit host write the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Signed reading limited to the signed 32-bit range (strtol on a 32-bit long).
int32_t text_to_int32(const char* text);
// Unsigned reading in 32 bits (strtoul on a 32-bit long): values above 4294967295 end at
// that limit; a negated text is negated modulo 2^32.
uint32_t text_to_uint32(const char* text);
// Exactly "true", "TRUE" or "True".
bool text_is_true_word(const char* text);
// Exactly "false", "FALSE" or "False".
bool text_is_false_word(const char* text);

// The numbers an operand that is written can hold: what a value must fit before it is sent.
enum class number_kind {
    bit,  // true/false (sent as "true"/"false")
    int8,
    uint8,
    int16,
    uint16,
    word16,  // a register of unknown signedness: -32768 to 65535
    int32,
    uint32,
    float32,  // finite, within float's range
    int64,
    uint64,
    float64,    // finite
    text,       // a JSON string of the tag's length at most, without NUL characters
    unchecked,  // the codec refuses the operand itself
    none,       // no write form: nothing may be sent
};

// The shortest decimal text of a finite double that reads back to the same double, in
// the form std::to_chars(first, last, v) gives it (plain or exponent form, whichever is
// shorter, plain on a tie), made with the C library's correctly rounded printf: the
// programs then carry no tables of their own for it. Writes at most 32 bytes and no NUL;
// returns how many, or 0 when `out` is shorter than 32 or v is not finite.
std::size_t shortest_double_text(double v, char* out, std::size_t size);

// A double read from the whole text, which holds only a decimal number ("1.5", "-2",
// "1e-3"; no blanks, no hex, no "inf" or "nan"); false for anything else.
bool text_to_double(std::string_view text, double& out);
