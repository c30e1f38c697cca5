#include "gateway/core/records.h"

#include <cstring>

#include "gateway/core/log.h"

mqtt_settings_record mqtt_settings;
extra_data_record extra_data;
std::mutex extra_data_mutex;
// An unused slot is null, so code that walks all MAX_PLCS entries tests each pointer.
std::array<plc_config*, MAX_PLCS> all_plcs_cfg{};
int thread_counter = 0;
std::array<pthread_t, MAX_THREADS> thread_handles{};
uci_context* uci_ctx = nullptr;

std::unique_ptr<plc_config> create_plc_config()
{
    auto plc = std::make_unique<plc_config>();
    FLOG(3, "PLC config values successfully initialized\n");
    return plc;
}

std::unique_ptr<tag_config> create_tag_config()
{
    return std::make_unique<tag_config>();
}

std::unique_ptr<alert_config> create_alert_config()
{
    return std::make_unique<alert_config>();
}

void release_plc_config(std::unique_ptr<plc_config> plc)
{
    if (!plc)
        return;
    // orb_asset_serial points into serial_number: it goes with it, never on its own.
    plc->orb_asset_serial = nullptr;
    plc.reset();
    FLOG(3, "PLC config cleaned\n");
}

// Takes no lock itself: the caller must hold extra_data_mutex when dst is one of the shared texts.
void set_extra_text(char (&dst)[EXTRA_TEXT_SIZE], const char* src)
{
    if (!src)
        src = "";
    // For a src of 15 characters or more strncpy writes no terminator, hence the next line; a
    // shorter one is padded with NULs over the old text.
    std::strncpy(dst, src, EXTRA_TEXT_SIZE - 1);
    dst[EXTRA_TEXT_SIZE - 1] = '\0';
}

const char* health_error_text(health_error e)
{
    switch (e) {
        case health_error::none:
            return "";
        case health_error::connect_refused:
            return "connect refused";
        case health_error::connect_timeout:
            return "connect timed out";
        case health_error::unreachable:
            return "unreachable";
        case health_error::connect_failed:
            return "connect failed";
        case health_error::no_reply:
            return "no reply";
        case health_error::bad_reply:
            return "bad reply";
        case health_error::line_busy:
            return "serial line busy";
        case health_error::line_not_open:
            return "serial line not open";
    }
    // Reached only by a value outside the enumeration. The switch has no default label, so a
    // compiler can warn when a new error lacks its text.
    return "";
}
