#pragma once

// The platform's system service on the broker: answers "zrq.sys.hello" (assigns dispatcher ids,
// gives the centre id) and "zrq.sys.openQueue" (checks a queue's access key). Keys come from
// the testbed's configuration; a wrong key is refused. Reconnects on its own after a broker
// restart.

#include <map>
#include <memory>
#include <set>
#include <string>

#ifndef TESTBED_API
#define TESTBED_API __attribute__((visibility("default")))
#endif

namespace testbed {

class TESTBED_API SystemService {
public:
    struct Config {
        unsigned centreId = 12;
        std::map<std::string, std::string> queues;  // queue name -> access key
        unsigned firstDispatcherId = 10001;
    };

    SystemService();
    ~SystemService();
    SystemService(const SystemService&) = delete;
    SystemService& operator=(const SystemService&) = delete;

    // Connects to the broker at url ("nats://127.0.0.1:PORT") and starts answering.
    bool start(const std::string& url, const Config& config);
    void stop();

    // Fault knobs.
    void setRefuseQueueOpen(const std::string& queue, bool refuse);  // answer "refused" whatever the key
    void setIgnoreQueueOpen(const std::string& queue, bool ignore);  // never answer
    // Answer late (0: at once); a late answer holds back no other queue's.
    void setDelayQueueOpen(const std::string& queue, int delayMs);

    unsigned centreId() const;
    int helloCount() const;
    int openQueueCount() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// A queue file ("zrq_queue.xml") listing the given system and user queues with their keys.
TESTBED_API std::string queueFileXml(const std::map<std::string, std::string>& systemQueues,
                                     const std::map<std::string, std::string>& userQueues);

}  // namespace testbed
