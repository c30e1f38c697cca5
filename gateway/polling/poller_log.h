// The log lines that differ by PLC kind, one function per message: each picks its literal
// text by the backend's kind, so every format is checked against its arguments by the
// compiler and no table carries a format string.
#pragma once

#include "gateway/polling/backend.h"

// The launch step, once the poller's thread is started (threshold 0).
void log_started(const backend& b, const char* plc_name);
// The poller's first line on its thread; serial kinds only (2).
void log_thread_starting(const backend& b);
// Each look at the schedule (4); the serial kinds name the PLC.
void log_running(const backend& b, const char* plc_name);
// A look that found nothing due (4), with the PLC's serial number and the next times.
void log_nothing_due(const backend& b, const char* serial_number, unsigned long now,
                     unsigned long next_tag, unsigned long next_alert);
// A look that found a pass due (4).
void log_time_for_polling(const backend& b, int now, int next_tag, int next_alert);
// The start of a tag pass (4), and before each tag of it on the serial kinds (4).
void log_tag_pass(const backend& b, unsigned long now, unsigned long next_tag);
void log_before_each_tag(const backend& b, unsigned long now, unsigned long next_tag);
// The start of an alert pass (4).
void log_alert_pass(const backend& b, unsigned long now, unsigned long next_alert);
// The first line of a tag write (2).
void log_writing(const backend& b);
