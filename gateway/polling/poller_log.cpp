#include "gateway/polling/poller_log.h"

#include "platform/log/log.h"

void log_started(const backend& b, const char* plc_name)
{
    switch (b.kind) {
        case plc_kind::ferrox_tcp:
            FLOG(0, "FERROX: TCP device thread started [%s]\n", plc_name);
            return;
        case plc_kind::ferrox_serial:
            FLOG(0, "FERROX: serial device thread started [%s]\n", plc_name);
            return;
        case plc_kind::modbus_tcp:
            FLOG(0, "FERROX: MODBUS TCP device thread started [%s]\n", plc_name);
            return;
        case plc_kind::modbus_rtu:
            FLOG(0, "FERROX: MODBUS serial device thread started [%s]\n", plc_name);
            return;
    }
}

void log_thread_starting(const backend& b)
{
    switch (b.kind) {
        case plc_kind::ferrox_serial:
            FLOG(2, "serial device thread starting\n");
            return;
        case plc_kind::modbus_rtu:
            FLOG(2, "Modbus serial device thread starting\n");
            return;
        case plc_kind::ferrox_tcp:
        case plc_kind::modbus_tcp:
            return;
    }
}

void log_running(const backend& b, const char* plc_name)
{
    switch (b.kind) {
        case plc_kind::ferrox_tcp:
            FLOG(4, "TCP device thread running\n");
            return;
        case plc_kind::ferrox_serial:
            FLOG(4, "Serial device thread running, plc_name:%s\n", plc_name);
            return;
        case plc_kind::modbus_tcp:
            FLOG(4, "MODBUS TCP device thread running\n");
            return;
        case plc_kind::modbus_rtu:
            FLOG(4, "MODBUS serial device thread running, plc_name:%s\n", plc_name);
            return;
    }
}

void log_nothing_due(const backend& b, const char* serial_number, unsigned long now,
                     unsigned long next_tag, unsigned long next_alert)
{
    if (is_serial(b))
        FLOG(4,
             "No tag and alert reading needed for PLC serial [%s], at this time(now:%lu, "
             "tags:%lu, alerts:%lu)\n",
             serial_number, now, next_tag, next_alert);
    else
        FLOG(4,
             "No tag and alert reading needed for PLC serial [%s] at this time(now:%lu, "
             "tags:%lu, alerts:%lu)\n",
             serial_number, now, next_tag, next_alert);
}

void log_time_for_polling(const backend& b, int now, int next_tag, int next_alert)
{
    if (is_modbus(b))
        FLOG(4,
             "Time for polling MODBUS Tags or alerts, current_time:%d, next_tag_read_time:%d, "
             "next_alert_read_time:%d\n",
             now, next_tag, next_alert);
    else
        FLOG(4,
             "Time for polling Tags or alerts, current_time:%d, next_tag_read_time:%d, "
             "next_alert_read_time:%d\n",
             now, next_tag, next_alert);
}

void log_tag_pass(const backend& b, unsigned long now, unsigned long next_tag)
{
    if (is_modbus(b))
        FLOG(4, "Time to read MODBUS Tags from PLC, time now:%lu, next tag read:%lu\n", now,
             next_tag);
    else
        FLOG(4, "Time to read Tags from PLC, time now:%lu, next tag read:%lu\n", now, next_tag);
}

void log_before_each_tag(const backend& b, unsigned long now, unsigned long next_tag)
{
    switch (b.kind) {
        case plc_kind::ferrox_serial:
            log_tag_pass(b, now, next_tag);  // the same line again, tag by tag
            return;
        case plc_kind::modbus_rtu:
            FLOG(4, "Time to read Tags from MOBDUS PLC, time now:%lu, next tag read:%lu\n", now,
                 next_tag);
            return;
        case plc_kind::ferrox_tcp:
        case plc_kind::modbus_tcp:
            return;
    }
}

void log_alert_pass(const backend& b, unsigned long now, unsigned long next_alert)
{
    switch (b.kind) {
        case plc_kind::ferrox_tcp:
        case plc_kind::ferrox_serial:
            FLOG(4, "Time to read Tags from PLC, time now:%lu, next alert read:%lu\n", now,
                 next_alert);
            return;
        case plc_kind::modbus_tcp:
            FLOG(4, "Time to read MODBUS alert Tags from PLC, time now:%lu, next alert read:%lu\n",
                 now, next_alert);
            return;
        case plc_kind::modbus_rtu:
            FLOG(4, "Time to read MODBUS alarm tags from PLC, time now:%lu, next alert read:%lu\n",
                 now, next_alert);
            return;
    }
}

void log_writing(const backend& b)
{
    switch (b.kind) {
        case plc_kind::ferrox_tcp:
            FLOG(2, "Writing tag value via TCP\n");
            return;
        case plc_kind::ferrox_serial:
            FLOG(2, "Writing tag value via serial\n");
            return;
        case plc_kind::modbus_tcp:
            FLOG(2, "Writing tag value via MODBUS TCP\n");
            return;
        case plc_kind::modbus_rtu:
            FLOG(2, "Writing serial tag value via MODBUS serial\n");
            return;
    }
}
