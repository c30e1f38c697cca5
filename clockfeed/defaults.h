// Fixed names, paths, delays and sizes of clockfeed.
#pragma once

#include <cstddef>

namespace clockfeed_defaults {
// Messages go to standard output as "clockfeed[<file>:<line>]: <text>", for the supervisor.
inline constexpr const char* log_ident = "clockfeed";
inline constexpr const char* package = "ntpclient";              // UCI package of the settings
inline constexpr const char* section_type = "ntpclient";         // sections read, in file order
inline constexpr const char* celld_socket = "/tmp/celld.sock";   // the modem daemon
inline constexpr int first_sync_delay_ms = 10;                   // after start
inline constexpr std::size_t answer_size = 129;                  // modem time answer buffer
inline constexpr int time_source = 2;                            // the operator's network time
inline constexpr const char* time_format = "%Y-%m-%d %H:%M:%S";  // modem time, local time
}  // namespace clockfeed_defaults
