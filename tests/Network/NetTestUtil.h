#pragma once

// Helpers of the network tests: a loopback listener that hands over accepted sockets, and
// waiting on conditions with generous deadlines.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../Base/WaitFor.h"
#include "Network/Network.h"

namespace nettest {

using namespace Ostrel::Network;

// Polls a condition every millisecond until it holds or the deadline passes.
inline constexpr testwait::Waiter waitUntil{std::chrono::seconds(5)};

// A server on 127.0.0.1 and a free port; accepted sockets are kept in order of arrival.
class Listener {
public:
    explicit Listener(IOWorker& worker) : m_server(worker, NetAddr("127.0.0.1", 0)) {
        m_ok = m_server.bind(NetAddr(), true) &&
               m_server.async_accept(AcceptCallback(&Listener::onAccept, this));
    }
    ~Listener() { m_server.disconnect(); }

    bool ok() const { return m_ok; }
    int port() const { return m_server.getMyAddr().getPort(); }
    NetAddr address() const { return NetAddr("127.0.0.1", port()); }
    TCPServer& server() { return m_server; }

    // The n-th accepted socket (0-based), waiting for it.
    std::shared_ptr<Socket> accepted(size_t n, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lk(m_lock);
        m_cond.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                        [&] { return m_accepted.size() > n; });
        return m_accepted.size() > n ? m_accepted[n] : nullptr;
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_accepted.size();
    }
    void clear() {
        std::vector<std::shared_ptr<Socket>> old;
        {
            std::lock_guard<std::mutex> lk(m_lock);
            old.swap(m_accepted);
        }
    }

private:
    void onAccept(Socket* server, Socket* accepted) {
        std::lock_guard<std::mutex> lk(m_lock);
        m_accepted.emplace_back(accepted);
        m_cond.notify_all();
    }

    TCPServer m_server;
    bool m_ok = false;
    std::mutex m_lock;
    std::condition_variable m_cond;
    std::vector<std::shared_ptr<Socket>> m_accepted;
};

// Collects the bytes a socket receives, re-arming its receive after every completion, and
// the disconnect reports it gets.
class Sink {
public:
    explicit Sink(std::shared_ptr<Socket> s, unsigned chunk = 13140)
        : m_socket(std::move(s)), m_buffer(chunk) {
        m_socket->setDisconnectCallback(DisconnectCallback(&Sink::onDisconnect, this));
        arm();
    }
    ~Sink() { m_socket->disconnect(); }

    std::string data() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_data;
    }
    size_t size() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_data.size();
    }
    int disconnects() {
        std::lock_guard<std::mutex> lk(m_lock);
        return m_disconnects;
    }
    bool waitSize(size_t n, int timeoutMs = 10000) {
        return waitUntil([&] { return size() >= n; }, timeoutMs);
    }
    Socket& socket() { return *m_socket; }

private:
    void arm() { m_socket->async_recv(m_buffer.data(), m_buffer.size(), RecvCallback(&Sink::onRecv, this)); }
    void onRecv(Socket*, const char* data, int count) {
        {
            std::lock_guard<std::mutex> lk(m_lock);
            m_data.append(data, count);
        }
        arm();
    }
    void onDisconnect(Socket*, const char*) {
        std::lock_guard<std::mutex> lk(m_lock);
        ++m_disconnects;
    }

    std::shared_ptr<Socket> m_socket;
    std::vector<char> m_buffer;
    std::mutex m_lock;
    std::string m_data;
    int m_disconnects = 0;
};

}  // namespace nettest
