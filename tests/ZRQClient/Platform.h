#pragma once

// The simulated platform of these tests: a real nats-server, the system service and the
// platform-module kit (dispatcher 8888), plus a queue file in a temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <mutex>
#include <vector>

#include "../Base/WaitFor.h"
#include "Base/Log.h"
#include "testbed/Platform.h"
#include "testbed/SystemService.h"
#include "ZRQClient/ZRQClientManager.h"

namespace zrqtest {

// Waits up to 5 s (or the limit a call names) for cond, polling every 5 ms; true when it held.
inline constexpr testwait::Waiter waitFor{std::chrono::seconds(5), std::chrono::milliseconds(5)};

// Collects every log text while it exists.
class LogCapture {
public:
    LogCapture()
        : printer_([this](Ostrel::Base::LOG_Level level, const char* text) {
              std::lock_guard<std::mutex> lk(lock_);
              lines_.emplace_back(level, text ? text : "");
          }) {
        Ostrel::Base::setlogprinter(printer_);
    }
    ~LogCapture() { Ostrel::Base::removelogprinter(printer_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Texts of the given level that start with prefix.
    std::vector<std::string> find(Ostrel::Base::LOG_Level level, const std::string& prefix) {
        std::lock_guard<std::mutex> lk(lock_);
        std::vector<std::string> out;
        for (auto& l : lines_) {
            if (l.first == level && l.second.compare(0, prefix.size(), prefix) == 0) out.push_back(l.second);
        }
        return out;
    }

private:
    Ostrel::Base::LogPrinter printer_;
    std::mutex lock_;
    std::vector<std::pair<Ostrel::Base::LOG_Level, std::string>> lines_;
};

// Short waits for every test of the suite.
inline void useShortTimings() {
    Ostrel::Kel::Public::ZRQClientTimings t;
    t.connectTimeoutMs = 3000;
    t.queueOpenTimeoutMs = 1500;
    t.queueWaitMs = 1500;
    t.registerPeriodMs = 100;
    t.registerTimeoutMs = 500;
    t.heartbeatTickMs = 50;
    t.minHeartbeatPeriodMs = 400;
    Ostrel::Kel::Public::setZRQClientTimingsForTests(t);
}

// The testbed's platform (of which these suites use the broker, the system service and the
// kit) with the queues of this suite.
class Platform : public testbed::Platform {
public:
    std::map<std::string, std::string> systemQueues{{"_sys_rpc", "rpc-key"}, {"NORIX_Alarm", "alarm-key"}};
    std::map<std::string, std::string> userQueues{{"NORIX_Status", "status-key"}};

    std::string dir;
    std::string queueFile;

    Platform() {
        useShortTimings();
        char tmpl[] = "/tmp/norix-zrq-test-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        queueFile = dir + "/zrq_queue.xml";
        writeQueueFile(testbed::queueFileXml(systemQueues, userQueues));
    }
    ~Platform() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    void writeQueueFile(const std::string& text) {
        std::ofstream(queueFile, std::ios::trunc) << text;
    }

    // Broker and system service; the kit too unless withKit is false.
    bool start(bool withKit = true) {
        std::map<std::string, std::string> queues = systemQueues;
        for (auto& q : userQueues) queues[q.first] = q.second;
        if (!startBroker(queues, 12)) return false;
        return !withKit || startKit();
    }

    Ostrel::ZRQ::ZRQ_Addr address() const { return Ostrel::ZRQ::ZRQ_Addr(broker.url()); }

    Ostrel::Kel::Public::KELError initialize(Ostrel::Kel::Public::ZRQClientManager& m,
                                             Ostrel::Kel::Public::Client_Type_e type = Ostrel::Kel::Public::Client_Type_Client,
                                             unsigned centreId = 0) {
        return m.initialize(type, Ostrel::ZRQ::ZRQ_Addr(broker.url()),
                            Ostrel::Kel::Public::ZRQClientManager::StatusCallback(), centreId,
                            Ostrel::ZRQ::ZRQ_Dispatcher::DoThreadPool(64, 8, 4, 2), queueFile, 0);
    }
};

}  // namespace zrqtest
