/* What a Modbus TCP read costs at the least: the gateway's cycle (connect, one request of
 * 1 holding register per tag, close) with nothing but a write and a blocking recv per read,
 * no checks, no library. Not a reference the gateway is judged by: it shows how much of
 * the libmodbus client's CPU is the kernel's exchange itself. Prints, like modbus_client:
 *     cpu_ns <n> reads <n> failed <n>
 *
 *     bare_client 127.0.0.1 1504 64 30 1000
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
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
    struct sockaddr_in to = {0};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1)
        return 2;
    long reads = 0, failed = 0;
    long long cpu = 0;
    for (int c = 0; c < cycles; ++c) {
        const long long cpu0 = cpu_ns();
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (fd >= 0 && connect(fd, (struct sockaddr *)&to, sizeof to) == 0) {
            for (int t = 0; t < tags; ++t) {
                uint8_t req[12] = {(uint8_t)(t >> 8), (uint8_t)t, 0, 0, 0, 6, 1, 3,
                                   (uint8_t)(t >> 8), (uint8_t)t, 0, 1};
                uint8_t reply[260];
                if (write(fd, req, sizeof req) == (ssize_t)sizeof req &&
                    recv(fd, reply, sizeof reply, 0) == 11)
                    reads++;
                else
                    failed++;
            }
        } else {
            failed += tags;
        }
        if (fd >= 0)
            close(fd);
        cpu += cpu_ns() - cpu0;
        usleep((useconds_t)interval_ms * 1000);
    }
    printf("cpu_ns %lld reads %ld failed %ld\n", cpu, reads, failed);
    return failed ? 1 : 0;
}
