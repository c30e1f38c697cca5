// Fixed paths, time-outs and limits of the daemon connections.
#pragma once

#include <cstddef>

namespace socket_man_defaults {
inline constexpr const char* celld_socket_path = "/tmp/celld.sock";  // modem daemon
inline constexpr const char* locd_socket_path = "/tmp/locd.sock";    // GPS daemon
inline constexpr int connect_timeout_ms = 2000;      // a full or stuck listener never hangs us
inline constexpr int connect_retry_ms = 20;          // pause before another try at a full one
inline constexpr int query_timeout_ms = 2000;        // whole answer of one query
inline constexpr std::size_t max_header_len = 32;    // "<status> <length>\n"
inline constexpr std::size_t max_answer_len = 4096;  // a longer answer is refused
}  // namespace socket_man_defaults
