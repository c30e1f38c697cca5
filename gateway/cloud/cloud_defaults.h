// Fixed endpoints, files, limits and time-outs of the cloud link.
#pragma once

#include <cstddef>

namespace cloud_defaults {

inline constexpr int broker_port = 8883;  // TLS MQTT port of the cloud endpoint
inline constexpr int keepalive_s = 60;    // MQTT keep-alive (keepalive_s option)
inline constexpr int keepalive_min_s = 30;
inline constexpr int keepalive_max_s = 1200;
inline constexpr const char* ca_file = "/etc/aws_root_ca.pem";  // broker's certificate authority
inline constexpr const char* cert_file = "/etc/aws_cert.pem";   // our client certificate
inline constexpr const char* key_file = "/etc/aws_key.pem";     // our private key
inline constexpr const char* tls_version = "tlsv1.2";           // lowest TLS version we accept
inline constexpr int topic_size = 128;                          // topic buffers: 127 characters
inline constexpr int loop_timeout_ms = 5;              // each network-loop call waits this long
inline constexpr int confirm_passes = 100;             // connection wait passes of a set-up
inline constexpr int confirm_pause_ms = 20;            // pause between connection wait passes
inline constexpr int suback_passes = 100;              // subscription acknowledgement passes
inline constexpr int suback_pause_ms = 200;            // pause between acknowledgement passes
inline constexpr size_t max_topics_per_subscribe = 8;  // AWS IoT takes up to 8 per SUBSCRIBE
inline constexpr int suback_restarts = 3;              // re-subscriptions within one wait
inline constexpr int shadow_passes = 200;              // shadow wait passes after the first
inline constexpr int shadow_pause_ms = 20;             // pause between shadow wait passes
inline constexpr int running_pause_ms = 1000;          // idle pause of the running loop
inline constexpr int goodbye_passes = 50;              // loop passes that flush the DISCONNECT
inline constexpr int reconnect_min_gap_ms = 1000;      // the broker throttles faster CONNECTs
inline constexpr int backoff_floor_ms = 1500;          // fixed part of every reconnect wait
inline constexpr int backoff_base_ms = 2000;           // random part: up to 2 s x 2^failures
inline constexpr int backoff_reset_ms = 30000;         // connected this long: failures forgotten
inline constexpr int connack_wait_ms = 10000;          // a CONNECT unanswered this long: failed
inline constexpr int puback_wait_ms = 30000;        // no PUBACK this long: link dead (in a message)
inline constexpr int max_in_flight = 10;            // telemetry messages unconfirmed at once
inline constexpr int publish_gap_ms = 20;           // at most 50 telemetry publishes a second
inline constexpr int health_report_gap_ms = 10000;  // a PLC's health at most this often
inline constexpr int spool_first_try_ms = 1000;     // published, unconfirmed this long: spooled
inline constexpr int spool_wait_ms = 250;           // not published this long: spooled
inline constexpr int spool_sync_gap_ms = 10000;     // at most one fsync per spool this often
inline constexpr int health_retry_ms = 1000;        // a health report the library refused
// The running loop sleeps until its nearest timed duty (loop_wait_ms). The library's
// keep-alive check runs every sixth of the keep-alive, at least every 10 s: a PINGREQ goes
// out at most 10 s after a keep-alive of silence, well inside the 1.5 keep-alives the broker
// waits, and a missing PINGRESP is found at most 10 s late. The check sends nothing itself,
// so a long keep-alive costs no extra bytes for it. With no duty timed at all (the link
// down, its next attempt further off) the loop still looks every 30 s: nothing is due then,
// it is a bound only.
constexpr int keepalive_check_ms_for(int keepalive)
{
    return keepalive * 1000 / 6 < 10000 ? keepalive * 1000 / 6 : 10000;
}
inline constexpr int keepalive_check_ms = keepalive_check_ms_for(keepalive_s);
inline constexpr int idle_wait_ms = 30000;  // longest wait of the network loop

}  // namespace cloud_defaults
