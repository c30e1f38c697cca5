// The kept Modbus TCP connection on loopback: kept across uses, closed after a doubtful use,
// after its idle time and when the PLC dropped it, and held by one user at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/polling/exchange.h"
#include "gateway/polling/kept_connection.h"

namespace {

// A listening PLC on an ephemeral loopback port; accept() bounded by 2 s.
struct listener {
    int fd = -1;
    int port = 0;
    listener()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(listen(fd, 8), 0);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
    }
    ~listener() { close(fd); }
    int accept_one() const
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            return -1;
        return accept(fd, nullptr, nullptr);
    }
    bool nothing_pending() const
    {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 50) == 0;
    }
};

std::unique_ptr<plc_config> kept_plc(int port)
{
    auto plc = create_plc_config();
    plc->name = "kept";
    plc->ip_address = "127.0.0.1";
    plc->port = port;
    plc->timeout = 1;
    plc->tcp_keep_open = 1;
    plc->tcp_idle_close = 5;
    return plc;
}

TEST(KeptConnection, KeptUntilDoubtfulIdleOrDroppedByThePlc)
{
    listener plc_side;
    auto plc = kept_plc(plc_side.port);
    ASSERT_TRUE(keeps_connection(*plc, modbus_tcp_backend));
    EXPECT_FALSE(keeps_connection(*plc, ferrox_tcp_backend));

    plc_way a;
    ASSERT_TRUE(take_kept_way(*plc, modbus_tcp_backend, a));
    const int first = plc_side.accept_one();
    ASSERT_GE(first, 0);
    const int fd = a.fd;
    give_kept_way(*plc, a, false);
    // Kept: the next use takes the same connection, no new one comes.
    plc_way b;
    ASSERT_TRUE(take_kept_way(*plc, modbus_tcp_backend, b));
    EXPECT_EQ(b.fd, fd);
    EXPECT_TRUE(plc_side.nothing_pending());
    give_kept_way(*plc, b, true);  // a failed exchange: closed
    EXPECT_EQ(plc->shared.kept_fd, -1);
    close(first);

    plc_way c;
    ASSERT_TRUE(take_kept_way(*plc, modbus_tcp_backend, c));
    const int second = plc_side.accept_one();
    ASSERT_GE(second, 0);
    give_kept_way(*plc, c, false);
    // The PLC drops it while idle: the next use connects anew instead of failing.
    close(second);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    plc_way d;
    ASSERT_TRUE(take_kept_way(*plc, modbus_tcp_backend, d));
    const int third = plc_side.accept_one();
    EXPECT_GE(third, 0);
    give_kept_way(*plc, d, false);

    // Idle: kept before tcp_idle_close, closed after it.
    const int64_t used = plc->shared.kept_used_ms;
    EXPECT_FALSE(close_idle_kept(*plc, used + 4999));
    EXPECT_TRUE(close_idle_kept(*plc, used + 5000));
    EXPECT_EQ(plc->shared.kept_fd, -1);
    close(third);
}

// Bytes left on the idle connection (a late reply to the other thread's request) are
// drained before the next request; when the look at it found nothing, no drain is made, so
// bytes that come only after the look stay for the exchange to judge.
TEST(KeptConnection, DrainedOnlyWhenTheLookFoundBytesWaiting)
{
    listener plc_side;
    auto plc = kept_plc(plc_side.port);
    plc_way a;
    ASSERT_TRUE(take_kept_way(*plc, modbus_tcp_backend, a));
    const int conn = plc_side.accept_one();
    ASSERT_GE(conn, 0);
    give_kept_way(*plc, a, false);

    const char late[] = "late reply";
    ASSERT_EQ(write(conn, late, sizeof late), static_cast<ssize_t>(sizeof late));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    plc_way b;
    ASSERT_TRUE(take_kept_way(*plc, modbus_tcp_backend, b));
    EXPECT_EQ(drain_socket(b.fd), static_cast<int>(sizeof late));
    give_kept_way(*plc, b, false);

    plc_way c;
    ASSERT_TRUE(take_kept_way(*plc, modbus_tcp_backend, c));
    ASSERT_EQ(write(conn, late, sizeof late), static_cast<ssize_t>(sizeof late));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(drain_socket(c.fd), 0);
    char got[sizeof late] = {};
    EXPECT_EQ(recv(c.fd, got, sizeof got, MSG_DONTWAIT), static_cast<ssize_t>(sizeof late));
    give_kept_way(*plc, c, false);
    close(conn);
    close_idle_kept(*plc, kept_clock_ms() + 1000000);
}

TEST(KeptConnection, AWriterWaitsForTheCycleHoldingIt)
{
    listener plc_side;
    auto plc = kept_plc(plc_side.port);
    plc_way cycle;
    ASSERT_TRUE(take_kept_way(*plc, modbus_tcp_backend, cycle));
    const int conn = plc_side.accept_one();
    std::atomic<bool> writer_in{false};
    std::thread writer([&] {
        plc_way w;
        EXPECT_TRUE(take_kept_way(*plc, modbus_tcp_backend, w));
        writer_in = true;
        EXPECT_EQ(w.fd, plc->shared.kept_fd);
        give_kept_way(*plc, w, false);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(writer_in) << "inside the cycle";
    // Neither does the idle check close it under the cycle.
    EXPECT_FALSE(close_idle_kept(*plc, kept_clock_ms() + 1000000));
    give_kept_way(*plc, cycle, false);
    writer.join();
    EXPECT_TRUE(writer_in);
    EXPECT_TRUE(plc_side.nothing_pending()) << "the writer used the kept connection";
    close(conn);
    close_idle_kept(*plc, kept_clock_ms() + 1000000);
}

}  // namespace
