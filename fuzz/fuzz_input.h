// Splits a fuzzer input into a claimed reply length (the first two bytes, signed, as a read()
// result may be) and the reply buffer (the rest, exactly as the fuzzer gave it, so that any
// read outside it is caught by AddressSanitizer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct fuzz_input {
    long claimed_length = 0;  // what the caller says was read
    std::span<const uint8_t> buffer;
};

inline fuzz_input split_fuzz_input(const uint8_t* data, std::size_t size)
{
    if (size < 2)
        return {static_cast<long>(size), {data, size}};
    const auto claimed = static_cast<int16_t>(static_cast<uint16_t>(data[0] << 8 | data[1]));
    return {claimed, {data + 2, size - 2}};
}
