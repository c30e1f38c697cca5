/* The reference for the block-read figures: a plain libmodbus client reading a run of holding
 * registers the way the gateway's block reads do, one modbus_read_registers of the whole
 * block per cycle. Over TCP each cycle connects, reads and closes (the gateway's cycle with
 * tcp_keep_open 0); on a serial line the line stays open. Runs CYCLES cycles INTERVAL_MS
 * apart and prints its CPU time over the cycles (CLOCK_PROCESS_CPUTIME_ID: opening, reading,
 * closing) and the good and failed reads:
 *     cpu_ns <ns> reads <n> failed <n>
 *
 *     modbus_block_client tcp 127.0.0.1 1503 1 0 64 10 1000
 *     modbus_block_client rtu /dev/rs485ref 9600 1 0 64 4 1000
 */
#include <errno.h>
#include <modbus.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long cpu_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static modbus_t *open_plc(const char *kind, const char *where, const char *port_or_baud)
{
    modbus_t *ctx = strcmp(kind, "tcp") == 0
                        ? modbus_new_tcp(where, atoi(port_or_baud))
                        : modbus_new_rtu(where, atoi(port_or_baud), 'N', 8, 1);
    if (ctx && modbus_connect(ctx) != 0) {
        modbus_free(ctx);
        return NULL;
    }
    return ctx;
}

int main(int argc, char **argv)
{
    if (argc != 9 || (strcmp(argv[1], "tcp") != 0 && strcmp(argv[1], "rtu") != 0)) {
        fprintf(stderr,
                "usage: %s tcp|rtu HOST|DEVICE PORT|BAUD UNIT ADDRESS COUNT CYCLES INTERVAL_MS\n",
                argv[0]);
        return 2;
    }
    const int tcp = strcmp(argv[1], "tcp") == 0;
    const int unit = atoi(argv[4]), address = atoi(argv[5]), count = atoi(argv[6]);
    const int cycles = atoi(argv[7]), interval_ms = atoi(argv[8]);
    if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) {
        fprintf(stderr, "COUNT must be 1 to %d\n", MODBUS_MAX_READ_REGISTERS);
        return 2;
    }
    uint16_t values[MODBUS_MAX_READ_REGISTERS];
    long reads = 0, failed = 0;
    long long cpu = 0;
    modbus_t *ctx = NULL;
    for (int c = 0; c < cycles; ++c) {
        const long long cpu0 = cpu_ns();
        if (!ctx)
            ctx = open_plc(argv[1], argv[2], argv[3]);
        if (ctx && modbus_set_slave(ctx, unit) == 0 &&
            modbus_read_registers(ctx, address, count, values) == count)
            reads++;
        else
            failed++;
        if (ctx && tcp) {
            modbus_close(ctx);
            modbus_free(ctx);
            ctx = NULL;
        }
        cpu += cpu_ns() - cpu0;
        usleep((useconds_t)interval_ms * 1000);
    }
    if (ctx) {
        modbus_close(ctx);
        modbus_free(ctx);
    }
    printf("cpu_ns %lld reads %ld failed %ld\n", cpu, reads, failed);
    return failed ? 1 : 0;
}
