// The four poller thread kinds. Each takes its plc_config as the thread argument and
// returns only once the gateway is stopping (gateway/core/stop.h).
#pragma once

void* modbus_tcp_device_thread(void* plc);     // "tcp_ip" + "modbus_slave"
void* tcp_device_thread(void* plc);            // "tcp_ip" + any other model (ferrox protocol)
void* modbus_serial_device_thread(void* plc);  // "serial" + "modbus_slave" (Modbus RTU)
void* serial_device_thread(void* plc);         // "serial" + any other model (ferrox protocol)
