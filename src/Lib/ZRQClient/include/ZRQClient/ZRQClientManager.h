#pragma once

// The entry point of the message-queue client: one manager is one connection of this process to
// one broker of the platform. It reads the queue file, connects, opens the configured queues and
// hands out clients bound to them.

#include <cstdint>
#include <list>
#include <string>

#include "Base/Function.h"
#include "Base/SharedPtr.h"
#include "ZRQ/ZRQ.h"
#include "ZRQClient/KELError.h"
#include "ZRQClient/ZRQClientExport.h"

namespace Ostrel {
namespace Kel {
namespace Public {

using Ostrel::ZRQ::ZRQ_Addr;
using Ostrel::ZRQ::ZRQ_Dispatcher;
using Ostrel::ZRQ::ZRQ_Message;

// The kind of module this process is on the platform; indexes the module-name table.
enum Client_Type_e {
    Client_Type_KEL = 0,
    Client_Type_DeviceHost = 1,
    Client_Type_DeviceProcess = 2,
    Client_Type_MediaServer = 3,
    Client_Type_LogServer = 4,
    Client_Type_StorageVodServer = 5,
    Client_Type_Client = 6,
    Client_Type_GB28181Service = 7,
    Client_Type_SuperiorGateway = 8,
    Client_Type_LowerGateway = 9,
    Client_Type_GB28181StreamServer = 10,
    Client_Type_MPS = 11,
    Client_Type_RIndex = 12,
    Client_Type_RNode = 13,
    Client_Type_VQD = 14,
    Client_Type_RIS = 15,
    Client_Type_UnKnown = 16,
    // Given to ZRQClient::delHeartBeat: "this client's own dispatcher id and type".
    Client_Type_Self = 19,
};

// Module name of a type ("KEL" ... "UnKnown"); empty outside 0..16.
ZRQCLIENT_API const char* clientTypeName(int type);

struct ZRQCLIENT_API Queue_Info_t {
    std::string name;
    std::string accessKey;
    int status = 0;
};

class ZRQClient;
struct ZRQClientManagerInternal;

class ZRQCLIENT_API ZRQClientManager {
public:
    typedef Base::Function2<void, ZRQClientManager*, ZRQ_Dispatcher::ZRQStatus> StatusCallback;

    ZRQClientManager();
    ~ZRQClientManager();

    // The form the SDK uses: stores connectArgument, then the full form with dispatcher id 0.
    KELError initialize(Client_Type_e type, const ZRQ_Addr& address, const StatusCallback& statusCallback,
                        unsigned centreId, const ZRQ_Dispatcher::DoThreadPool& pool, const std::string& queueFile,
                        unsigned connectArgument);
    KELError initialize(Client_Type_e type, const ZRQ_Addr& address, const StatusCallback& statusCallback,
                        unsigned dispatcherId, unsigned centreId, const ZRQ_Dispatcher::DoThreadPool& pool,
                        const std::string& queueFile);
    // Stops everything and frees the state; always 0. A second call does nothing.
    KELError unInitialize();

    bool getQueueList(std::list<Queue_Info_t>& out) const;
    // A new client of an opened queue (null when the queue is not configured or not opened).
    // The caller owns and deletes it.
    ZRQClient* createZRQClient(const std::string& queueName);
    ZRQClient* createRPCClient();
    std::string getZRQDispacherInfo() const;
    void registerExceptionHandler(const Base::Function1<void, const ZRQ_Message*>& handler);
    Base::shared_ptr<ZRQ_Dispatcher> getDispatcher() const;

    // A process-wide manager (singleton level 2).
    static ZRQClientManager* instance();

    ZRQClientManagerInternal* internal() const { return m_internal; }

private:
    ZRQClientManager(const ZRQClientManager&) = delete;
    ZRQClientManagerInternal* m_internal;
};

ZRQCLIENT_API void printZRQClientLibVersion();

// Waits of the library, shortened by tests. Every value is in milliseconds; 0 keeps the default.
struct ZRQCLIENT_API ZRQClientTimings {
    unsigned connectTimeoutMs = 10000;     // broker connection
    unsigned queueOpenTimeoutMs = 10000;   // one queue-open request
    unsigned queueWaitMs = 10000;          // waiting for all queue answers
    unsigned registerPeriodMs = 5000;      // automatic registration tick
    unsigned registerTimeoutMs = 3000;     // request time-out of a registration tick
    unsigned heartbeatTickMs = 1000;       // heartbeat manager tick
    unsigned minHeartbeatPeriodMs = 1000;  // floor of a peer-given heartbeat period
    // Clock of heartbeat managers, in ms; null is the monotonic clock. Tests move their own.
    uint64_t (*clockMs)() = nullptr;
};
// Sets the waits for managers, clients and heartbeat managers created afterwards.
ZRQCLIENT_API void setZRQClientTimingsForTests(const ZRQClientTimings& timings);
ZRQCLIENT_API ZRQClientTimings getZRQClientTimings();

}  // namespace Public
}  // namespace Kel
}  // namespace Ostrel
