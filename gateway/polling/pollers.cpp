// Placeholder thread bodies until the poll cycle lands: they only wait.
#include "gateway/polling/pollers.h"

#include <unistd.h>

static void* wait_forever()
{
    for (;;)
        pause();
    return nullptr;
}

void* modbus_tcp_device_thread(void*) { return wait_forever(); }
void* tcp_device_thread(void*) { return wait_forever(); }
void* modbus_serial_device_thread(void*) { return wait_forever(); }
void* serial_device_thread(void*) { return wait_forever(); }
