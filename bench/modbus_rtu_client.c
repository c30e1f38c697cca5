/* The reference for the serial figure: a plain libmodbus RTU client doing what the gateway
 * does in a cycle of holding-register tags on a line it keeps open: one
 * modbus_read_registers of 1 register per tag. Runs CYCLES cycles INTERVAL_MS apart and
 * prints the number of good and failed reads:
 *     reads <n> failed <n>
 *
 *     modbus_rtu_client /dev/rs485b 9600 1 16 4 1000
 */
#include <errno.h>
#include <modbus.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 7) {
        fprintf(stderr, "usage: %s DEVICE BAUD UNIT TAGS CYCLES INTERVAL_MS\n", argv[0]);
        return 2;
    }
    const int tags = atoi(argv[4]);
    const int cycles = atoi(argv[5]);
    const int interval_ms = atoi(argv[6]);
    modbus_t *ctx = modbus_new_rtu(argv[1], atoi(argv[2]), 'N', 8, 1);
    if (!ctx || modbus_set_slave(ctx, atoi(argv[3])) != 0 || modbus_connect(ctx) != 0) {
        fprintf(stderr, "cannot open %s: %s\n", argv[1], modbus_strerror(errno));
        return 1;
    }
    long reads = 0, failed = 0;
    for (int c = 0; c < cycles; ++c) {
        for (int t = 0; t < tags; ++t) {
            uint16_t value;
            if (modbus_read_registers(ctx, t, 1, &value) == 1)
                reads++;
            else
                failed++;
        }
        usleep((useconds_t)interval_ms * 1000);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    printf("reads %ld failed %ld\n", reads, failed);
    return failed ? 1 : 0;
}
