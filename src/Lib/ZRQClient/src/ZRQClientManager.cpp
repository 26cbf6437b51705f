/*
 * Brings up one connection to the ZRQ transport and hands out clients for the queues opened over
 * it. initialize builds or reuses a dispatcher, reads the queue file, connects, asks for every
 * listed queue to be opened and blocks until all have answered. Answers arrive on the transport's
 * thread through an atomic cell per queue, which createZRQClient later consults. State lives in
 * one internal object that unInitialize deletes, while the shared context can outlive it. After
 * unInitialize the manager cannot be initialised again: both initialize overloads return -204.
 */
#include "ZRQClient/ZRQClientManager.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include <tinyxml.h>

#include "Base/AppVersion.h"
#include "Base/File.h"
#include "Base/Log.h"
#include "Base/Singleton.h"
#include "HeartBeatManager.h"
#include "Internal.h"
#include "ZRQClient/ZRQClient.h"

namespace Ostrel {
namespace Kel {
namespace Public {

namespace {

// The index is the numeric client type, so the order must match Client_Type_e and the bound 16
// used in clientTypeName and initialize. Inserting a name in the middle shifts the names of all
// later types.
const char* const kModuleNames[17] = {"KEL",
                                      "DeviceHost",
                                      "DeviceProcess",
                                      "MediaServer",
                                      "LogServer",
                                      "StorageVodServer",
                                      "Client",
                                      "GB28181Service",
                                      "SuperiorGateway",
                                      "LowerGateway",
                                      "GB28181StreamServer",
                                      "MPS",
                                      "RIndex",
                                      "RNode",
                                      "VQD",
                                      "RIS",
                                      "UnKnown"};

Base::AnnotatedMutex g_timingsLock;
ZRQClientTimings g_timings GUARDED_BY(g_timingsLock);

const int kOpenNoAnswer = 4;

}  // namespace

// The range check comes before the lookup: 0 gives "KEL", 16 gives "UnKnown", and 17 or -1 gives
// an empty string rather than a null pointer.
const char* clientTypeName(int type) { return type >= 0 && type <= 16 ? kModuleNames[type] : ""; }

// A zero field means "use the default", so a test can set just the values it wants to shorten. The
// zeros are replaced in a local copy first, and the lock is held only for the final assignment.
void setZRQClientTimingsForTests(const ZRQClientTimings& timings) {
    const ZRQClientTimings defaults;
    ZRQClientTimings t = timings;
    auto fix = [](unsigned& v, unsigned d) {
        if (v == 0) v = d;
    };
    fix(t.connectTimeoutMs, defaults.connectTimeoutMs);
    fix(t.queueOpenTimeoutMs, defaults.queueOpenTimeoutMs);
    fix(t.queueWaitMs, defaults.queueWaitMs);
    fix(t.registerPeriodMs, defaults.registerPeriodMs);
    fix(t.registerTimeoutMs, defaults.registerTimeoutMs);
    fix(t.heartbeatTickMs, defaults.heartbeatTickMs);
    fix(t.minHeartbeatPeriodMs, defaults.minHeartbeatPeriodMs);
    Base::LockGuard lk(g_timingsLock);
    g_timings = t;
}

// Returns a copy, so initialize works with one consistent set even if a test changes the timings
// meanwhile.
ZRQClientTimings getZRQClientTimings() {
    Base::LockGuard lk(g_timingsLock);
    return g_timings;
}

// Copying a record shares its status cell instead of duplicating it; only a newly constructed
// record gets a cell of its own.
struct Queue_Record_t {
    std::string name;
    std::string accessKey;
    std::string description;
    bool system = false;
    // 4 = no answer yet; 0 = opened; other = failure status of the transport. Written by the
    // transport's thread, read by the waiting one.
    std::shared_ptr<std::atomic<int>> status = std::make_shared<std::atomic<int>>(kOpenNoAnswer);
};

// Owned by the manager through a raw pointer that becomes null in unInitialize, which is why the
// public methods test it first. The context is held by shared_ptr because managerContext gives it
// to others.
struct ZRQClientManagerInternal {
    std::map<std::string, Queue_Record_t> queues;
    std::shared_ptr<ZRQClientContext> context;
    ZRQ_Addr address;
    std::string moduleName;
    unsigned centreId = 0;
    unsigned dispatcherId = 0;
    Client_Type_e clientType = Client_Type_UnKnown;
    Base::Function1<void, const ZRQ_Message*> exceptionHandler;
    Base::AnnotatedMutex statusLock;
    ZRQClientManager::StatusCallback statusCallback GUARDED_BY(statusLock);
    unsigned connectArgument = 0;
    ZRQClientManager* owner = nullptr;
    // Cleared by unInitialize: a status report that comes late reaches nobody.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

namespace {

// Reads the queue file into queues; false when it cannot be opened or parsed.
bool readQueueFile(const std::string& path, std::map<std::string, Queue_Record_t>& queues) {
    TiXmlDocument doc;
    if (!doc.LoadFile(path.c_str(), TIXML_ENCODING_UTF8)) return false;
    TiXmlElement* root = doc.FirstChildElement("ZRQ");
    // A well-formed file without a ZRQ root counts as an empty configuration, not an error.
    // initialize then opens nothing and its wait loop ends on the first pass.
    if (!root) return true;
    // System queues are read first, so a name present in both sections keeps its system record.
    for (const char* section : {"SystemQueues", "UserQueues"}) {
        TiXmlElement* group = root->FirstChildElement(section);
        if (!group) continue;
        for (TiXmlElement* q = group->FirstChildElement("Queue"); q; q = q->NextSiblingElement("Queue")) {
            const char* name = q->Attribute("name");
            const char* key = q->Attribute("accessKey");
            // An entry needs both attributes to be present; an empty accessKey still passes, since
            // only a missing one yields null.
            if (!name || !key) continue;
            if (queues.count(name)) continue;  // the first record of a name counts
            Queue_Record_t r;
            r.name = name;
            r.accessKey = key;
            const char* desc = q->Attribute("description");
            r.description = desc ? desc : "";
            r.system = section[0] == 'S';
            // The key is copied from r.name before the record is moved from, because a pair
            // constructs its first member before its second.
            queues.emplace(r.name, std::move(r));
        }
    }
    return true;
}

// The queue file beside the running program.
std::string defaultQueueFile() {
    std::string dir = Ostrel::Base::File::executableFolder();
    if (dir.empty()) dir = ".";
    return dir + "/zrq_queue.xml";
}

}  // namespace

ZRQClientManager::ZRQClientManager() : m_internal(new ZRQClientManagerInternal()) {
    m_internal->owner = this;
    m_internal->context = std::make_shared<ZRQClientContext>();
    m_internal->context->heartbeats = std::make_shared<HeartBeatManager>();
}

ZRQClientManager::~ZRQClientManager() { unInitialize(); }

// Stores connectArgument before delegating, since the other overload reads it from the internal
// state when it connects. The dispatcher id is 0 on this path.
KELError ZRQClientManager::initialize(Client_Type_e type, const ZRQ_Addr& address, const StatusCallback& statusCallback,
                                      unsigned centreId, const ZRQ_Dispatcher::DoThreadPool& pool,
                                      const std::string& queueFile, unsigned connectArgument) {
    if (!m_internal) return KELError(-204);
    m_internal->connectArgument = connectArgument;
    return initialize(type, address, statusCallback, 0u, centreId, pool, queueFile);
}

KELError ZRQClientManager::initialize(Client_Type_e type, const ZRQ_Addr& address, const StatusCallback& statusCallback,
                                      unsigned dispatcherId, unsigned centreId, const ZRQ_Dispatcher::DoThreadPool& pool,
                                      const std::string& queueFile) {
    ZRQClientManagerInternal* d = m_internal;
    if (!d) return KELError(-204);
    {
        // The callback is replaced before any check, so it stays installed even when a later step
        // returns an error.
        Base::LockGuard lk(d->statusLock);
        d->statusCallback = statusCallback;
    }
    if (type == Client_Type_KEL && centreId == 0) return KELError(-103);
    if (type >= 0 && type <= 16) d->moduleName = kModuleNames[type];
    d->centreId = centreId;
    d->dispatcherId = dispatcherId;

    // A dispatcher left by an earlier attempt is reused. The pool and ids passed this time then do
    // not reach it, as they are used only in its constructor.
    Base::shared_ptr<ZRQ_Dispatcher> dispatcher = d->context->getDispatcher();
    if (!dispatcher) {
        ZRQ_Dispatcher::DoThreadPool p = pool;
        if (p.onThreadStart.empty()) p.onThreadStart = Base::Function0<void>([] {});
        dispatcher = Base::shared_ptr<ZRQ_Dispatcher>(new (std::nothrow) ZRQ_Dispatcher(d->moduleName, p, centreId, dispatcherId));
        if (!dispatcher) return KELError(-207);
        Base::LockGuard lk(d->context->lock);
        d->context->dispatcher = dispatcher;
    }
    // A handler registered before initialize is kept; otherwise a do-nothing one stands in, so the
    // dispatcher is not handed an empty function.
    if (d->exceptionHandler.empty()) d->exceptionHandler = Base::Function1<void, const ZRQ_Message*>([](const ZRQ_Message*) {});
    dispatcher->registerExceptionHandler(d->exceptionHandler);
    d->address = address;

    // Queue file: read-only configuration.
    std::map<std::string, Queue_Record_t> queues;
    const std::string path = queueFile.empty() ? defaultQueueFile() : queueFile;
    // Parsed into a local map, so a bad file leaves the previous queues untouched. The new records
    // also carry new cells, which keeps late answers from an earlier attempt out of this one.
    if (!readQueueFile(path, queues)) return KELError(-302, "打开ZRQ配置文件失败");
    d->queues = std::move(queues);

    const ZRQClientTimings t = getZRQClientTimings();
    // The status forwarder reaches this manager only while it is initialised.
    std::shared_ptr<std::atomic<bool>> alive = d->alive;
    ZRQClientManager* self = this;
    ZRQ_Dispatcher::StatusCallback forward([alive, d, self](ZRQ_Dispatcher*, ZRQ_Dispatcher::ZRQStatus status) {
        if (!alive->load()) return;
        StatusCallback cb;
        {
            // The callback is copied under the lock and called after it is released, because a
            // callback that leads back into initialize needs the same lock.
            Base::LockGuard lk(d->statusLock);
            cb = d->statusCallback;
        }
        if (!cb.empty()) cb(self, status);
    });
    // On a retry over a live connection no new forwarder is passed. The earlier one still serves,
    // as it looks up the current callback at each report.
    if (!dispatcher->isConnected()) {
        if (!dispatcher->connectZRQ(address, forward, d->connectArgument, static_cast<int>(t.connectTimeoutMs))) {
            return KELError(-710);
        }
    }
    for (auto& q : d->queues) {
        // The callback holds the record's status cell itself, so a late answer after a failed
        // initialize and unInitialize writes into memory that is still its own.
        std::shared_ptr<std::atomic<int>> cell = q.second.status;
        // Reset before the request goes out: the answer may arrive on another thread before
        // openQueue returns, and a later reset would erase it.
        cell->store(kOpenNoAnswer);
        ZRQ_Dispatcher::OpenQueueCallback cb([cell](const std::string& name, ZRQ_Dispatcher::OpenQueueStatus status) {
            // The transport's own time-out means nobody answered: the record stays "no answer"
            // and the wait below decides, without a log line.
            if (status == ZRQ_Dispatcher::OpenQueue_TimedOut) return;
            int s = static_cast<int>(status);
            if (s == kOpenNoAnswer) s = ZRQ_Dispatcher::OpenQueue_Failed;  // 4 is "no answer yet" here
            // The line first: the waiter acts on the stored status, and its own line follows.
            if (s != 0) Base::logwarn("open queue %s error ,errorno %d !!!", name.c_str(), s);
            cell->store(s);
        });
        if (!dispatcher->openQueue(q.second.name, q.second.accessKey, cb, static_cast<int>(t.queueOpenTimeoutMs))) {
            return KELError(-702);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // The clock before the answers: an answer stored before the wait ran out is always seen
        // by the look that follows the reading which finds the wait over.
        const bool waitOver = std::chrono::steady_clock::now() - start > std::chrono::milliseconds(t.queueWaitMs);
        bool pending = false;
        // The scan stops at the first unanswered queue. If "a" holds 4 and "b" has already failed,
        // the failure of "b" is noticed only once "a" has answered; if "a" stays silent, the wait
        // runs out with the same -702.
        for (auto& q : d->queues) {
            const int s = q.second.status->load();
            if (s == 0) continue;
            if (s == kOpenNoAnswer) {
                pending = true;
                break;
            }
            Base::logwarn("zrq Queue %s open Timeout!", q.first.c_str());
            return KELError(-702);
        }
        if (!pending) break;
        // With queueWaitMs at 100, a look at 95 ms sleeps and the next, at about 105 ms, still
        // reads every cell before giving up.
        if (waitOver) return KELError(-702);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The dispatcher's own centre id replaces the caller's from here on, and getZRQDispacherInfo
    // reports it.
    d->centreId = dispatcher->getCenterID();
    // Set only on success, so until then getZRQDispacherInfo uses the name:id form even for a KEL
    // manager.
    d->clientType = type;
    dispatcher->ready();
    return KELError(0);
}

// Order matters: reports are cut off first, then the dispatcher and the heartbeats are stopped,
// and only then is the state they refer to deleted. A second call finds null and returns 0, so the
// destructor can follow an explicit call.
KELError ZRQClientManager::unInitialize() {
    ZRQClientManagerInternal* d = m_internal;
    if (!d) return KELError(0);
    d->alive->store(false);
    Base::shared_ptr<ZRQ_Dispatcher> dispatcher = d->context->getDispatcher();
    if (dispatcher) dispatcher->uninit();
    if (d->context->heartbeats) d->context->heartbeats->stop();
    m_internal = nullptr;
    delete d;
    return KELError(0);
}

bool ZRQClientManager::getQueueList(std::list<Queue_Info_t>& out) const {
    out.clear();
    // After unInitialize the result is still true, with an empty list.
    if (!m_internal) return true;
    for (const auto& q : m_internal->queues) {
        Queue_Info_t info;
        info.name = q.second.name;
        info.accessKey = q.second.accessKey;
        info.status = 0;
        out.push_back(info);
    }
    return true;
}

ZRQClient* ZRQClientManager::createZRQClient(const std::string& queueName) {
    if (!m_internal) return nullptr;
    auto it = m_internal->queues.find(queueName);
    // Refuses a name absent from the queue file as well as a queue whose open has not succeeded,
    // since any status but 0 fails the test.
    if (it == m_internal->queues.end() || it->second.status->load() != 0) return nullptr;
    return new (std::nothrow) ZRQClient(this, queueName, m_internal->clientType);
}

// Yields null unless the queue file lists _sys_rpc and that queue was opened.
ZRQClient* ZRQClientManager::createRPCClient() { return createZRQClient("_sys_rpc"); }

std::string ZRQClientManager::getZRQDispacherInfo() const {
    if (!m_internal) return std::string();
    if (m_internal->clientType == Client_Type_KEL) return "KEL";
    char buf[128];
    // Module "MediaServer" with centre id 7 gives "MediaServer:7"; snprintf cuts anything beyond
    // 127 characters.
    std::snprintf(buf, sizeof(buf), "%s:%d", m_internal->moduleName.c_str(), static_cast<int>(m_internal->centreId));
    return buf;
}

// Works before or after initialize: the handler is stored for a dispatcher yet to be created and
// also passed to an existing one.
void ZRQClientManager::registerExceptionHandler(const Base::Function1<void, const ZRQ_Message*>& handler) {
    if (!m_internal) return;
    m_internal->exceptionHandler = handler;
    Base::shared_ptr<ZRQ_Dispatcher> dispatcher = m_internal->context->getDispatcher();
    if (dispatcher) dispatcher->registerExceptionHandler(handler);
}

Base::shared_ptr<ZRQ_Dispatcher> ZRQClientManager::getDispatcher() const {
    if (!m_internal) return Base::shared_ptr<ZRQ_Dispatcher>();
    return m_internal->context->getDispatcher();
}

ZRQClientManager* ZRQClientManager::instance() { return Base::SingleHolder<ZRQClientManager>::instance(2, 0); }

void printZRQClientLibVersion() { Base::AppVersion("ZRQClient Lib", 2, 1, 2, "8129", "Jul  5 2016").print(); }

}  // namespace Public
}  // namespace Kel
}  // namespace Ostrel

namespace Ostrel {
namespace Kel {
namespace Public {

// The returned reference keeps the context alive after the manager has deleted its internal state.
// A null manager or one already uninitialised gives an empty pointer, which callers must check.
std::shared_ptr<ZRQClientContext> managerContext(ZRQClientManager* manager) {
    if (!manager || !manager->internal()) return std::shared_ptr<ZRQClientContext>();
    return manager->internal()->context;
}

}  // namespace Public
}  // namespace Kel
}  // namespace Ostrel
