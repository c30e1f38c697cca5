// Fixed sizes and bounds of the ferrox protocol codec.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::size_t FERROX_TCP_PREFIX_SIZE = 6;           // bytes in front of a TCP frame
inline constexpr std::size_t FERROX_HEADER_SIZE = 24;              // frame header incl. checksum
inline constexpr std::size_t FERROX_READ_SERIAL_SIZE = 33;         // read request, serial line
inline constexpr std::size_t FERROX_READ_TCP_SIZE = 39;            // read request over TCP
inline constexpr std::size_t FERROX_SHORT_WRITE_SERIAL_SIZE = 37;  // types 1 and 3, serial
inline constexpr std::size_t FERROX_SHORT_WRITE_TCP_SIZE = 43;     // types 1 and 3, TCP
inline constexpr std::size_t FERROX_LONG_WRITE_SERIAL_SIZE = 39;   // types 5, 7, 16, serial
inline constexpr std::size_t FERROX_LONG_WRITE_TCP_SIZE = 45;      // types 5, 7, 16, TCP
inline constexpr std::size_t FERROX_REPLY_SIZE = 100;       // every reply buffer; reads stop here
inline constexpr std::size_t FERROX_MIN_SERIAL_REPLY = 28;  // reply with a one-byte data block
inline constexpr std::size_t FERROX_MIN_TCP_REPLY = 34;     // the same behind the TCP prefix
inline constexpr int FERROX_WRITE_REPLY_SIZE = 31;          // a write reply is complete here
