// Captures what the code under test writes to syslog: a test that uses the capture links in
// its own vsyslog (tests/support/log_capture.cpp), so every message that passes its
// threshold lands here instead of the system log.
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
