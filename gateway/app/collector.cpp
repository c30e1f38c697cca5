#include "gateway/app/collector.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "gateway/records/records.h"
#include "gateway/records/stop.h"
#include "platform/cellq/cellq.h"
#include "platform/locq/locq.h"
#include "platform/log/log.h"
#include "platform/socket_man/socket_man.h"

namespace {

constexpr const char* not_obtained = "N/A";
constexpr std::size_t gps_response_size = 512;
constexpr int gps_fields[] = {1, 2};  // latitude, longitude
constexpr int gps_field_count = 2;

// Kept process-wide; each collection replaces it.
cellq_modem* modem_handle = nullptr;

struct free_deleter {
    void operator()(char* p) const { std::free(p); }
};

// Stores an answer of the modem daemon, ended at its first line end; what followed the
// line end is cleared too, so the record holds no leftover bytes.
void set_answer_text(char (&dst)[EXTRA_TEXT_SIZE], const char* answer)
{
    set_extra_text(dst, answer);
    std::size_t end = std::strcspn(dst, "\r\n");
    std::memset(dst + end, 0, EXTRA_TEXT_SIZE - end);
}

void set_or_na(char (&dst)[EXTRA_TEXT_SIZE], const char* value)
{
    set_extra_text(dst, value && *value ? value : not_obtained);
}

void collect_radio(extra_data_record& out, int sock, char** response)
{
    if (cellq_get_signal_quality(sock, modem_handle, response) == 0)
        set_answer_text(out.signal_strength, *response);
    else
        set_extra_text(out.signal_strength, not_obtained);

    if (cellq_get_conntype(sock, modem_handle, response) == 0) {
        FLOG(2, "cellq_get_conntype err == 0\n");
        set_answer_text(out.network_type, *response);
    } else {
        FLOG(2, "cellq_get_conntype err == 1, type is NA\n");
        set_extra_text(out.network_type, not_obtained);
    }
}

void collect_quec_position(extra_data_record& out, int sock)
{
    FLOG(2, "Getting position from quec locator\n");
    char lon[CELLQ_LOC_SIZE] = {};
    char lat[CELLQ_LOC_SIZE] = {};
    cellq_get_quec_loc(sock, modem_handle, lon, lat, 0);  // an empty buffer means no value
    set_or_na(out.lat, lat);
    set_or_na(out.lon, lon);
    FLOG(2, "quec locator lat:%s, lon:%s\n", lat, lon);
}

void collect_gps_position(extra_data_record& out)
{
    FLOG(2, "Getting position from GPS device\n");
    char response[gps_response_size] = {};
    const char* lat = nullptr;
    const char* lon = nullptr;
    if (gps_query(gps_fields, gps_field_count, response, sizeof response) != 0) {
        FLOG(2, "Failed to read LOCD response\n");
    } else {
        FLOG(2, "Have LOCD response\n");
        char* save = nullptr;
        lat = strtok_r(response, "\n", &save);  // empty lines are skipped
        if (lat)
            lon = strtok_r(nullptr, "\n", &save);
    }
    set_or_na(out.lat, lat);
    set_or_na(out.lon, lon);
}

}  // namespace

void collect_extra_data()
{
    FLOG(2, "Getting extra data from CELLD and LOCD\n");
    // The daemons are asked without the lock: a hung one may take seconds per query, and
    // every poller takes the lock at the start of its cycle. Only the copy is under it.
    extra_data_record fresh;
    std::unique_ptr<char, free_deleter> buffer;
    modem_handle = get_modem();
    buffer.reset(static_cast<char*>(std::malloc(CELLQ_ANSWER_SIZE)));
    if (!buffer) {
        FLOG_FATAL("FERROX: out of memory, exiting\n");
        end_process_now(1);
    }
    buffer.get()[0] = '\0';
    char* response = buffer.get();
    int sock = open_socket();
    collect_radio(fresh, sock, &response);
    if (extra_data.quec_services != 0)
        collect_quec_position(fresh, sock);
    else
        collect_gps_position(fresh);
    close_socket(sock);
    buffer.reset();
    {
        std::lock_guard<std::mutex> guard(extra_data_mutex);
        std::memcpy(extra_data.lon, fresh.lon, EXTRA_TEXT_SIZE);
        std::memcpy(extra_data.lat, fresh.lat, EXTRA_TEXT_SIZE);
        std::memcpy(extra_data.network_type, fresh.network_type, EXTRA_TEXT_SIZE);
        std::memcpy(extra_data.signal_strength, fresh.signal_strength, EXTRA_TEXT_SIZE);
    }
    FLOG(2, "extra_data acquired - lat:%s, lon:%s, signal_strength:%s, network_type:%s\n",
         fresh.lat, fresh.lon, fresh.signal_strength, fresh.network_type);
}
