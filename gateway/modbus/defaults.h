// Fixed sizes and bounds of the Modbus client codec.
#pragma once

#include <cstddef>

inline constexpr std::size_t MODBUS_RTU_READ_SIZE = 8;           // read request, RTU
inline constexpr std::size_t MODBUS_TCP_READ_SIZE = 12;          // read request, MBAP + PDU
inline constexpr std::size_t MODBUS_RTU_SINGLE_WRITE_SIZE = 8;   // functions 5 and 6, RTU
inline constexpr std::size_t MODBUS_TCP_SINGLE_WRITE_SIZE = 12;  // functions 5 and 6, TCP
inline constexpr std::size_t MODBUS_RTU_LONG_WRITE_SIZE = 13;    // functions 15 and 16, RTU
inline constexpr std::size_t MODBUS_TCP_LONG_WRITE_SIZE = 17;    // functions 15 and 16, TCP
inline constexpr std::size_t MODBUS_RTU_REPLY_SIZE = 140;      // serial reply buffer: 64 registers
inline constexpr std::size_t MODBUS_TCP_TAG_REPLY_SIZE = 522;  // TCP tag poller's buffer
inline constexpr std::size_t MODBUS_TCP_REPLY_SIZE = 100;      // TCP alarm poller and tag writer
inline constexpr std::size_t MODBUS_VALUE_TEXT_SIZE = 16;      // value text buffer
inline constexpr long MODBUS_MIN_RTU_REPLY = 6;                // shorter (exceptions: 5) is invalid
inline constexpr long MODBUS_MIN_TCP_REPLY = 10;               // shorter (exceptions: 9) is invalid
inline constexpr int MODBUS_WRITE_REPLY_SIZE = 8;              // a write reply is complete here
inline constexpr int MODBUS_TEXT_REGISTERS_MAX = 64;           // the longest text tag
inline constexpr std::size_t MODBUS_TEXT_BYTES_MAX = 2 * MODBUS_TEXT_REGISTERS_MAX;
// Function 16 of up to 64 registers: RTU head 7 + data + CRC 2, TCP MBAP 6 + head 7 + data.
inline constexpr std::size_t MODBUS_RTU_REGISTERS_WRITE_SIZE = 9 + MODBUS_TEXT_BYTES_MAX;
inline constexpr std::size_t MODBUS_TCP_REGISTERS_WRITE_SIZE = 13 + MODBUS_TEXT_BYTES_MAX;
