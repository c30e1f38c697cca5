// The polling periods last received from the shadow, kept on flash: a router that boots
// without coverage polls its PLCs at once on them instead of waiting for the cloud, and the
// shadow's answer replaces them when it comes. The file is written only when what it would
// hold changes, and only as a whole (written beside it, synced, renamed over it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/records/records.h"

inline constexpr const char* SAVED_PERIODS_DIR = "/etc/ferrox";
inline constexpr const char* SAVED_PERIODS_NAME = "periods";
inline constexpr std::size_t SAVED_PERIODS_MAX_BYTES = 16 * 1024;

struct saved_period {
    std::string serial;
    int tags = 0;    // seconds
    int alarms = 0;  // seconds
};

// The file's text: a comment line, then "<tags> <alarms> <serial>" per entry.
std::string periods_text(const std::vector<saved_period>& entries);
// The entries of a text; false (and `out` left empty) when a line is not understood.
bool parse_periods(std::string_view text, std::vector<saved_period>& out);

// The file in `dir`, which must be a directory (not a link to one) owned by us and writable
// by nobody else; the file must be a regular file of ours. False with a reason (a static
// text or strerror's) when it is refused or cannot be read; a missing file is read as "".
bool read_periods_file(const char* dir, std::string& text, const char** why);
// Replaces the file by `text`: `<file>.new` made anew (never through a link, never an
// existing file), written, synced, renamed over the file, and the directory synced. Makes
// `dir` (one level) when it is missing. False with a reason.
bool write_periods_file(const char* dir, const std::string& text, const char** why);

// Where the file is kept (the daemon: SAVED_PERIODS_DIR), nothing read yet. Until it is
// called nothing is read or written.
void saved_periods_in(const char* dir);
// At start, before the PLC's poller runs (main thread): its saved periods put in force,
// periods_source::saved. The file is read at the first call. False when the file holds
// nothing for the PLC's serial number.
bool use_saved_periods(plc_config& plc);
// After a shadow document or a delta was applied (network thread): the periods of every
// PLC whose periods came from the shadow or the file, written when that differs from what
// the file holds.
void save_periods();
