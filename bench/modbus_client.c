/* The reference for the benchmarks: a plain libmodbus client doing what the gateway does in a
 * cycle of holding-register tags: connect, one modbus_read_registers of 1 register per tag,
 * close. Runs CYCLES cycles INTERVAL_MS apart and prints, at the end, its CPU time
 * (CLOCK_PROCESS_CPUTIME_ID) and the number of good reads:
 *     cpu_ns <n> reads <n> failed <n>
 *
 *     modbus_client 127.0.0.1 1502 64 30 1000
 */
#include <errno.h>
#include <modbus.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static long long cpu_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s HOST PORT TAGS CYCLES INTERVAL_MS\n", argv[0]);
        return 2;
    }
    const int tags = atoi(argv[3]);
    const int cycles = atoi(argv[4]);
    const int interval_ms = atoi(argv[5]);
    long reads = 0, failed = 0;
    long long cpu = 0;
    for (int c = 0; c < cycles; ++c) {
        const long long cpu0 = cpu_ns();
        modbus_t *ctx = modbus_new_tcp(argv[1], atoi(argv[2]));
        if (ctx && modbus_connect(ctx) == 0) {
            for (int t = 0; t < tags; ++t) {
                uint16_t value;
                if (modbus_read_registers(ctx, t, 1, &value) == 1)
                    reads++;
                else
                    failed++;
            }
            modbus_close(ctx);
        } else {
            failed += tags;
        }
        if (ctx)
            modbus_free(ctx);
        cpu += cpu_ns() - cpu0;
        usleep((useconds_t)interval_ms * 1000);
    }
    printf("cpu_ns %lld reads %ld failed %ld\n", cpu, reads, failed);
    return failed ? 1 : 0;
}
