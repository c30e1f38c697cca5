/* A libmodbus TCP server for the benchmarks: many clients at once on one port (select), 1024
 * holding registers, input registers, coils and discrete inputs per unit, any unit id.
 * Writes one line per closed connection to the timing file:
 *     <accept ns> <last reply ns> <requests> <segments in> <segments out>
 * (CLOCK_MONOTONIC; the connection's TCP segments from TCP_INFO, as seen once the client
 * closed it), so a client's cycle is timed, and its traffic counted, the same way whoever
 * the client is. A connection kept open across cycles writes a line per cycle: a request
 * more than CYCLE_GAP_NS after the last reply starts the next one, timed from the server's
 * wake for that request to its reply (its segments are those since the line before).
 *
 *     modbus_server 127.0.0.1 1502 /tmp/cycles.txt
 */
#include <errno.h>
#include <linux/tcp.h> /* the kernel's tcp_info: glibc's lacks the segment counts */
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define TABLE_SIZE 1024
#define MAX_CLIENTS 64
#define CYCLE_GAP_NS 500000000LL

struct client {
    int fd;
    long long accepted_ns;
    long long last_reply_ns;
    long requests;
    unsigned segs_in, segs_out; /* at the start of the cycle */
};

static long long now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void fill_tables(modbus_mapping_t *map)
{
    for (int i = 0; i < TABLE_SIZE; ++i) {
        map->tab_registers[i] = (uint16_t)(1000 + i);
        map->tab_input_registers[i] = (uint16_t)(2000 + i);
        map->tab_bits[i] = (uint8_t)(i % 3 == 0);
        map->tab_input_bits[i] = (uint8_t)(i % 2);
    }
}

/* The connection's segments since the start of its cycle; the count of the next starts here. */
static void cycle_segments(struct client *c, unsigned *in, unsigned *out)
{
    struct tcp_info info;
    socklen_t size = sizeof info;
    memset(&info, 0, sizeof info);
    if (getsockopt(c->fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        perror("TCP_INFO");
    *in = info.tcpi_segs_in - c->segs_in;
    *out = info.tcpi_segs_out - c->segs_out;
    c->segs_in = info.tcpi_segs_in;
    c->segs_out = info.tcpi_segs_out;
}

static void write_cycle(FILE *timing, long long start_ns, long long last_reply_ns,
                        long requests, unsigned in, unsigned out)
{
    fprintf(timing, "%lld %lld %ld %u %u\n", start_ns, last_reply_ns, requests, in, out);
    fflush(timing);
}

static void end_cycle(struct client *c, FILE *timing)
{
    if (c->requests > 0) {
        unsigned in, out;
        cycle_segments(c, &in, &out);
        write_cycle(timing, c->accepted_ns, c->last_reply_ns, c->requests, in, out);
    }
    c->requests = 0;
}

static void close_client(struct client *c, FILE *timing)
{
    end_cycle(c, timing);
    close(c->fd);
    c->fd = -1;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s HOST PORT TIMING_FILE\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    FILE *timing = fopen(argv[3], "a");
    if (!timing) {
        perror(argv[3]);
        return 1;
    }
    modbus_t *ctx = modbus_new_tcp(argv[1], atoi(argv[2]));
    modbus_mapping_t *map = modbus_mapping_new(TABLE_SIZE, TABLE_SIZE, TABLE_SIZE, TABLE_SIZE);
    if (!ctx || !map) {
        fprintf(stderr, "libmodbus: %s\n", modbus_strerror(errno));
        return 1;
    }
    fill_tables(map);
    int listener = modbus_tcp_listen(ctx, MAX_CLIENTS);
    if (listener < 0) {
        fprintf(stderr, "listen: %s\n", modbus_strerror(errno));
        return 1;
    }
    printf("listening on %s:%s\n", argv[1], argv[2]);
    fflush(stdout);
    struct client clients[MAX_CLIENTS];
    for (int i = 0; i < MAX_CLIENTS; ++i)
        clients[i].fd = -1;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(listener, &rd);
        int top = listener;
        for (int i = 0; i < MAX_CLIENTS; ++i) {
            if (clients[i].fd >= 0) {
                FD_SET(clients[i].fd, &rd);
                if (clients[i].fd > top)
                    top = clients[i].fd;
            }
        }
        if (select(top + 1, &rd, NULL, NULL, NULL) < 0) {
            if (errno == EINTR)
                continue;
            perror("select");
            return 1;
        }
        if (FD_ISSET(listener, &rd)) {
            int fd = accept(listener, NULL, NULL);
            int slot = -1;
            for (int i = 0; i < MAX_CLIENTS && fd >= 0; ++i)
                if (clients[i].fd < 0) {
                    slot = i;
                    break;
                }
            if (slot < 0) {
                if (fd >= 0)
                    close(fd);
            } else {
                clients[slot] = (struct client){fd, now_ns(), 0, 0, 0, 0};
            }
        }
        for (int i = 0; i < MAX_CLIENTS; ++i) {
            struct client *c = &clients[i];
            if (c->fd < 0 || !FD_ISSET(c->fd, &rd))
                continue;
            modbus_set_socket(ctx, c->fd);
            const long long woken_ns = now_ns();
            int n = modbus_receive(ctx, query);
            if (n > 0) {
                /* The next cycle on a kept connection: its segments (this request and its
                 * reply, one segment each) go to it. They are counted after the reply, so
                 * that TCP_INFO is outside the timed span, as it is for a connection per
                 * cycle; the line of the cycle before is written then too. */
                struct client before = *c;
                const int next = c->requests > 0 && woken_ns - c->last_reply_ns > CYCLE_GAP_NS;
                if (next) {
                    c->accepted_ns = woken_ns;
                    c->requests = 0;
                }
                modbus_reply(ctx, query, n, map);
                c->last_reply_ns = now_ns();
                c->requests++;
                if (next) {
                    unsigned in = 0, out = 0;
                    cycle_segments(c, &in, &out);
                    c->segs_in--;
                    c->segs_out--;
                    write_cycle(timing, before.accepted_ns, before.last_reply_ns,
                                before.requests, in - 1, out - 1);
                }
            } else if (n < 0) {
                close_client(c, timing);
            }
        }
    }
}
