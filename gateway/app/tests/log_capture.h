// Captures what ferrox_master writes to syslog, for the unit tests: the test executable
// provides vsyslog itself, so every message lands here instead of the system log.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> captured_log();
struct logged {
    int priority;
    std::string text;
};
std::vector<logged> captured_records();
void clear_captured_log();
// True when a captured message equals `text` exactly.
bool log_has(const std::string& text);
