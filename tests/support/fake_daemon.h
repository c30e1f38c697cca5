// A daemon of the query protocol on a thread of the test: scripted raw replies per
// query line, a record of the queries received, queries that are never answered.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

inline std::string daemon_reply(int status, const std::string& text)
{
    return std::to_string(status) + " " + std::to_string(text.size()) + "\n" + text;
}

struct fake_daemon {
    std::string path;
    std::map<std::string, std::string> replies;  // query line -> raw bytes sent back
    std::set<std::string> silent;                // queries read but never answered
    std::mutex lock;
    std::vector<std::string> queries;
    std::atomic<bool> stopping{false};
    int listener = -1;
    std::thread worker;

    explicit fake_daemon(std::string socket_path) : path(std::move(socket_path)) {}
    ~fake_daemon() { stop(); }

    // Replies must be set before start; the thread only reads them.
    bool start()
    {
        unlink(path.c_str());
        listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) ||
            listen(listener, 8))
            return false;
        worker = std::thread([this] { serve(); });
        return true;
    }

    void stop()
    {
        stopping = true;
        if (worker.joinable())
            worker.join();
        if (listener >= 0)
            close(listener);
        listener = -1;
        unlink(path.c_str());
    }

    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> g(lock);
        return queries;
    }

private:
    bool wait_in(int fd)
    {
        for (int i = 0; i < 1000 && !stopping; ++i) {  // bounded: 1000 x 10 ms
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0)
                return true;
        }
        return false;
    }

    void serve()
    {
        while (!stopping) {
            if (!wait_in(listener))
                continue;
            int conn = accept(listener, nullptr, nullptr);
            if (conn < 0)
                continue;
            serve_connection(conn);
            close(conn);
        }
    }

    void serve_connection(int conn)
    {
        std::string pending;
        char buf[256];
        while (wait_in(conn)) {
            ssize_t n = recv(conn, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string q = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                {
                    std::lock_guard<std::mutex> g(lock);
                    queries.push_back(q);
                }
                if (silent.count(q))
                    continue;
                auto it = replies.find(q);
                if (it == replies.end())
                    return;  // unknown query: hang up
                send(conn, it->second.data(), it->second.size(), MSG_NOSIGNAL);
            }
        }
    }
};
