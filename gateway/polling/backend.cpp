#include "gateway/polling/backend.h"

const backend* backend_for(const plc_config& plc)
{
    if (!plc.communication_method)
        return nullptr;
    const bool modbus = plc.plc_model && *plc.plc_model == "modbus_slave";
    if (*plc.communication_method == "tcp_ip")
        return modbus ? &modbus_tcp_backend : &ferrox_tcp_backend;
    if (*plc.communication_method == "serial")
        return modbus ? &modbus_rtu_backend : &ferrox_serial_backend;
    return nullptr;
}
