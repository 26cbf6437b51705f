// Alarm subscriptions, DVS status listeners and device searches against the testbed's alarm
// manager and device search on a real nats-server: what reaches which callback, on which
// thread, what is sent to the platform, and what stops when.

#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "AlarmCentre.h"
#include "Base/Log.h"
#include "SdkPlatform.h"
#include "SdkTestHooks.h"
#include "SearchDevice.h"
#include "testbed/NatsServer.h"
#include "testbed/AlarmManager.h"
#include "testbed/DeviceSearch.h"

namespace {

using namespace sdktest;
using testbed::AlarmManager;
using testbed::DeviceSearch;

// Threads of this process whose name starts with the dispatch thread's (cut by the kernel).
int dispatchThreads() {
    // The count goes by thread name alone. -1 stands for a /proc that cannot be listed, so the
    // tests that compare with 0, 1 or 2 fail then instead of passing by accident.
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        // A thread may end between the listing and this open. The read then leaves the name empty
        // and the thread is not counted.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        // Linux keeps 15 characters of a thread name, and "UserSubscribeAl" is exactly 15 long. A
        // dispatch thread renamed within those characters would make every count here 0.
        if (name.rfind("UserSubscribeAl", 0) == 0) ++n;
    }
    closedir(d);
    return n;
}

// Called from inside the callbacks, so what it returns is the name of the thread the SDK ran them
// on.
std::string threadName() {
    char name[32] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

// Every log message while it lives.
class LogCapture {
public:
    // The printer is a static function with no object behind it, which is why the lock and the
    // lines are function statics. The lines outlive the object and are not cleared, so search for
    // text that no earlier test can have logged.
    LogCapture() { Ostrel::Base::setlogprinter(Ostrel::Base::LogPrinter(&LogCapture::print)); }
    ~LogCapture() { Ostrel::Base::removelogprinter(Ostrel::Base::LogPrinter(&LogCapture::print)); }
    // Static as well, so the waitUntil conditions can poll it without capturing the LogCapture
    // object.
    static bool contains(const std::string& part) {
        std::lock_guard<std::mutex> lk(lock());
        for (const std::string& line : lines())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

private:
    static void print(Ostrel::Base::LOG_Level, const char* text) {
        // Messages can come from SDK threads while the test thread searches the lines; both sides
        // take this lock.
        std::lock_guard<std::mutex> lk(lock());
        // A std::string cannot be built from a null pointer, so a null message is kept as an empty
        // line.
        lines().push_back(text ? text : "");
    }
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
};

// Holds a callback until the test opens it.
struct Gate {
    // Guards both flags. The callback calls pass() and stays there; the test calls waitEntered()
    // to know that it is held, and release() to let it go.
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, open = false;
    // Reports its arrival before it blocks. The wait gives the lock up, which is what lets
    // waitEntered() and release() in while the callback is held.
    void pass() {
        std::unique_lock<std::mutex> lk(lock);
        entered = true;
        changed.notify_all();
        // The condition looks at open and not at the notification, so a release() that comes
        // before pass() is not lost, and once open the gate lets every later caller straight
        // through.
        changed.wait(lk, [this] { return open; });
    }
    // Limited to 15 seconds: if the callback is not called, the result is false and the test fails
    // instead of hanging.
    bool waitEntered() {
        std::unique_lock<std::mutex> lk(lock);
        return changed.wait_for(lk, std::chrono::seconds(15), [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lk(lock);
        open = true;
        changed.notify_all();
    }
};

// Logs the user of the call out from inside an SDK call, at a test hook, once.
struct LogoutAtHook {
    // The hook is a plain function pointer, so the user to log out has to be static. 0 means that
    // nothing is armed or that the logout has been done.
    static std::atomic<uint32_t>& target() {
        static std::atomic<uint32_t> t{0};
        return t;
    }
    static void hook(uint32_t user, uint64_t) {
        // On a mismatch compare_exchange_strong writes the current target into expected. The copy
        // keeps that out of user.
        uint32_t expected = user;
        // The target is cleared before Logout is called, so a hook reached again, from within the
        // logout or from another thread, does nothing. With target 7, hook(8) leaves it at 7; the
        // first hook(7) sets it to 0 and logs user 7 out.
        if (target().compare_exchange_strong(expected, 0)) {
            EXPECT_EQ(NORIX_SDK_Logout(user), 0);
        }
    }
    LogoutAtHook(Ostrel::NorixSdk::SdkTestHooks::Point point, uint32_t user) : point_(point) {
        // Set before the hook is installed, so that the hook cannot run with an old target.
        target() = user;
        Ostrel::NorixSdk::SdkTestHooks::instance()->setForTests(point, &LogoutAtHook::hook);
    }
    ~LogoutAtHook() {
        // Taken out in the reverse order: first the hook, then the user it would act on.
        Ostrel::NorixSdk::SdkTestHooks::instance()->setForTests(point_, nullptr);
        target() = 0;
    }
    // Ask while the object lives. The destructor sets the target to 0 too, and after it this would
    // be true whether or not the hook had run.
    bool fired() const { return target() == 0; }
    const Ostrel::NorixSdk::SdkTestHooks::Point point_;
};

// What one user's callbacks received.
struct Recorder {
    // One call of the alarm callback, with its arguments copied. The object URL is held twice, as
    // the separate argument and inside info, because the two may differ in length.
    struct Alarm {
        uint32_t handle;
        std::string urlArgument;
        NORIX_SDK_AlarmInfo info;
        bool reservedNull;
        std::string thread;
    };
    struct States {
        uint32_t handle;
        // The whole block is copied by value, including its count and entries.
        NORIX_SDK_DVSStatusInfos block;
        std::string thread;
    };
    // Mutable, so that the const counting methods can lock it too.
    mutable std::mutex lock;
    std::vector<Alarm> alarms;
    std::vector<States> states;
    // Read by the callback without the lock, so it must be set before the subscription starts and
    // left alone afterwards.
    std::function<void(uint32_t)> onAlarm;  // runs inside the alarm callback

    size_t alarmCount() const {
        std::lock_guard<std::mutex> lk(lock);
        return alarms.size();
    }
    size_t stateCount() const {
        std::lock_guard<std::mutex> lk(lock);
        return states.size();
    }
    // Returns a copy, so that a test can walk through the records at leisure without holding the
    // lock the callbacks need.
    std::vector<Alarm> alarmsCopy() const {
        std::lock_guard<std::mutex> lk(lock);
        return alarms;
    }
    std::vector<States> statesCopy() const {
        std::lock_guard<std::mutex> lk(lock);
        return states;
    }
    // Alarms whose object URL is url.
    size_t alarmsOf(const std::string& url) const {
        std::lock_guard<std::mutex> lk(lock);
        size_t n = 0;
        // Each comparison adds 0 or 1. The URL argument is compared, not the record's field, which
        // may be shortened.
        for (const Alarm& a : alarms) n += a.urlArgument == url;
        return n;
    }
    // Status blocks whose first entry is that DVS.
    size_t statesOf(uint32_t dvs) const {
        std::lock_guard<std::mutex> lk(lock);
        size_t n = 0;
        // The count is tested first, so that no entry of an empty block is looked at.
        for (const States& s : states) n += s.block.count > 0 && s.block.infos[0].dvsCode == dvs;
        return n;
    }

    // Static to fit the SDK's C callback type. The Recorder comes back through user, the pointer
    // given when subscribing, so a recorder has to outlive its subscription.
    static void NORIX_CALLBACK alarm(uint32_t handle, const char* url, NORIX_SDK_AlarmInfo* info, void* r1, void* r2,
                                     void* user) {
        Recorder* self = static_cast<Recorder*>(user);
        {
            std::lock_guard<std::mutex> lk(self->lock);
            // Everything is copied while the callback runs, so the test reads nothing through the
            // SDK's pointers later. A null URL becomes "(null)", since a std::string cannot take a
            // null pointer.
            self->alarms.push_back({handle, url ? url : "(null)", *info, r1 == nullptr && r2 == nullptr, threadName()});
        }
        // Runs after the record is stored and the lock released. With the lock held, a callback
        // waiting at a Gate would also block the test in alarmCount().
        if (self->onAlarm) self->onAlarm(handle);
    }
    static void NORIX_CALLBACK status(uint32_t handle, NORIX_SDK_DVSStatusInfos* block, void* user) {
        Recorder* self = static_cast<Recorder*>(user);
        std::lock_guard<std::mutex> lk(self->lock);
        self->states.push_back({handle, *block, threadName()});
    }
};

// The fixture of all tests here: SdkPlatform's environment with an alarm manager and a device
// search added. Tests act on the SDK through its C functions and on the platform side through
// alarms and search, then compare what the recorders got and which requests arrived.
class SdkSubscriptions : public SdkPlatform {
protected:
    void SetUp() override {
        SdkPlatform::SetUp();
        // A fatal failure in the base SetUp returns from that function only. Without this check
        // the lines below would go on to use a userManager that may not exist.
        if (HasFatalFailure()) return;
        alarms.reset(new AlarmManager(kit, world, *userManager));
        search.reset(new DeviceSearch(kit));
    }
    void TearDown() override {
        // The base comes first, because its cleanup ends subscriptions and searches while the two
        // services still exist. The receivers in kept live on until the fixture object is
        // destroyed.
        SdkPlatform::TearDown();
        search.reset();
        alarms.reset();
    }

    // The defaults matter to the tests: type 3 is one the SDK passes on unchanged, and count 2
    // differs from the 0 that a missing count gives.
    AlarmManager::Alarm alarm(const std::string& url, uint32_t type = 3) {
        AlarmManager::Alarm a;
        a.type = type;
        a.objectUrl = url;
        a.timeMs = 1465977600123ull;  // 2016-06-15 08:00:00.123 UTC
        a.count = 2;
        return a;
    }
    // Pushes a status notice with one entry for that DVS.
    void pushState(uint32_t dvs, bool online = true) {
        // A failed assertion leaves this helper only. The test is marked as failed, but its body
        // goes on. The 12 is the centre code that comes back in the entry's centerCode.
        ASSERT_TRUE(alarms->pushDeviceStatus({{12, dvs, online}}));
    }
    size_t requestsOf(const std::string& method) const {
        // Counts what has arrived up to now and does not wait. Where a request is still expected,
        // wait with waitForRequests first.
        size_t n = 0;
        for (const auto& r : alarms->requests()) n += r.method == method;
        return n;
    }

    // Subscribes the recorder to the user's alarms and DVS states; both must succeed.
    void listen(uint32_t user, Recorder& rec) {
        // An assertion here ends the helper but not the test, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE. Without that, a test would go on to wait for reports nobody
        // subscribed to.
        ASSERT_EQ(NORIX_SDK_SubscribeAlarm(user, &Recorder::alarm, &rec), 0);
        ASSERT_EQ(NORIX_SDK_RegisterDVSStatusNotifyHandler(user, &Recorder::status, &rec), 0);
    }

    // A callback's receiver, kept until the cleanup in TearDown has ended every subscription and
    // search: a callback under way when a test's body ends still finds it.
    template <class T>
    T& keep() {
        // shared_ptr<void> remembers how to delete the real type, so recorders, gates and atomics
        // fit in one vector. The objects sit on the heap: the returned reference stays valid when
        // the vector grows.
        auto p = std::make_shared<T>();
        kept.push_back(p);
        return *p;
    }

    std::unique_ptr<AlarmManager> alarms;
    std::unique_ptr<DeviceSearch> search;
    std::vector<std::shared_ptr<void>> kept;
};

// ---- Alarms and states -----------------------------------------------------------------------

TEST_F(SdkSubscriptions, ReportsWaitingForASlowCallbackAreBoundedKeepingTheNewestInOrder) {
    using Info = Ostrel::NorixSdk::AlarmCentre::UserSubscribeAlarmInfo;
    // Taken from the class itself, so the floods below grow with the bounds if those are changed.
    const size_t alarmBound = Info::kMaxPendingAlarms, stateBound = Info::kMaxPendingStates;
    LogCapture log;
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    Recorder& rec = keep<Recorder>();
    Gate& gate = keep<Gate>();
    // Kept like the receivers, since the callback uses it and may still run when the body has
    // ended.
    std::atomic<bool>& first = keep<std::atomic<bool>>();
    first = true;
    rec.onAlarm = [&gate, &first](uint32_t) {
        // exchange returns true to the first alarm only. That one is held at the gate, and those
        // after it pass without stopping.
        if (first.exchange(false)) gate.pass();
    };
    ASSERT_NO_FATAL_FAILURE(listen(h, rec));
    // The callback holds the dispatch thread while both floods come in: 64 alarms and 32 status
    // blocks more than the SDK keeps waiting.
    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://first")));
    // The first alarm must have left the queue before the flood starts. If it were still waiting
    // it would take up a place there, and 65 reports would be dropped instead of 64.
    ASSERT_TRUE(gate.waitEntered());
    for (size_t i = 0; i < alarmBound + 64; ++i) ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://" + std::to_string(i))));
    std::vector<AlarmManager::DeviceState> many;
    // One notice is split into blocks of NORIX_SDK_DVS_STATUS_BLOCK entries, so this many entries
    // make stateBound + 32 full blocks. The consecutive codes tell which block is which: block k
    // starts at 100000 + k times the block size.
    for (uint32_t i = 0; i < (stateBound + 32) * NORIX_SDK_DVS_STATUS_BLOCK; ++i) many.push_back({12, 100000 + i, true});
    ASSERT_TRUE(alarms->pushDeviceStatus(many));
    // What was dropped is counted and logged; once these are logged, every report arrived.
    EXPECT_TRUE(waitUntil([] { return LogCapture::contains("; 64 alarm reports dropped"); }, 20000));
    EXPECT_TRUE(waitUntil([] { return LogCapture::contains("; 32 DVS status blocks dropped"); }, 20000));
    // Opened only after both drop counts were logged. Opened earlier, the dispatch thread would
    // empty the queues during the flood and fewer reports would be dropped.
    gate.release();
    // The extra alarm is the one held at the gate, which was no longer waiting and so does not
    // count towards the bound.
    ASSERT_TRUE(waitUntil([&] { return rec.alarmCount() == 1 + alarmBound && rec.stateCount() == stateBound; }, 20000))
        << rec.alarmCount() << " alarms, " << rec.stateCount() << " blocks";
    // The newest, in the order they came.
    const auto got = rec.alarmsCopy();
    for (size_t i = 0; i < alarmBound; ++i) ASSERT_EQ(got[1 + i].urlArgument, "VDR://" + std::to_string(64 + i)) << i;
    const auto blocks = rec.statesCopy();
    // The same for the blocks: 32 were dropped, so with 128 entries to a block the first one kept
    // starts at 100000 + 32 * 128 = 104096.
    for (size_t i = 0; i < stateBound; ++i)
        ASSERT_EQ(blocks[i].block.infos[0].dvsCode, 100000 + (32 + i) * NORIX_SDK_DVS_STATUS_BLOCK) << i;
    // Later reports go on as usual.
    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://after")));
    EXPECT_TRUE(waitUntil([&] { return rec.alarmsOf("VDR://after") == 1; }));
}

TEST_F(SdkSubscriptions, SubscribingWhileTheUserLogsOutLeavesNothingBehind) {
    // The user is logged out right after the subscription found it (a test hook inside the
    // call): the call fails as for an unknown user and no object, thread or request remains.
    using Hooks = Ostrel::NorixSdk::SdkTestHooks;
    // One recorder serves both rows and then bob, whose alarm must reach it although the earlier
    // attempts with the same pointer failed.
    Recorder& rec = keep<Recorder>();
    struct Row {
        const char* name;
        std::function<int(uint32_t)> call;
    } rows[] = {
        {"alarms", [&](uint32_t h) { return NORIX_SDK_SubscribeAlarm(h, &Recorder::alarm, &rec); }},
        {"states", [&](uint32_t h) { return NORIX_SDK_RegisterDVSStatusNotifyHandler(h, &Recorder::status, &rec); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a login of its own, since the hook has logged the previous user out.
        const uint32_t h = login();
        ASSERT_NE(h, 0u);
        {
            // The scope takes the hook away again before the checks that follow. fired() is asked
            // inside it, and shows that the -101 comes from the logout in the middle and not from
            // a handle that was bad from the start.
            LogoutAtHook logout(Hooks::BeforeSubscription, h);
            EXPECT_EQ(row.call(h), -101);
            EXPECT_TRUE(logout.fired());
        }
        // The logout inside the hook succeeded, yet the error left for the caller has to be that
        // of the outer call.
        EXPECT_EQ(lastError(), std::make_pair(-101, std::string("用户句柄无效")));
        EXPECT_EQ(dispatchThreads(), 0);
        // A second logout finds no such user, so the failed subscription did not bring the user
        // back.
        EXPECT_EQ(NORIX_SDK_Logout(h), -101);
    }
    EXPECT_EQ(requestsOf("subscribeAlarm"), 0u);
    // Another user subscribes as usual.
    const uint32_t other = login("bob", "pw-bob");
    ASSERT_NO_FATAL_FAILURE(listen(other, rec));
    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://bob")));
    EXPECT_TRUE(waitUntil([&] { return rec.alarmsOf("VDR://bob") == 1; }));
}

// Follows alarms and states from the platform to the callbacks field by field: type mapping,
// missing count, cut URL, local time, and the splitting of a long status notice.
TEST_F(SdkSubscriptions, AlarmsAndStatesReachTheCallbacksAsRecords) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    Recorder& rec = keep<Recorder>();
    ASSERT_EQ(NORIX_SDK_SubscribeAlarm(h, &Recorder::alarm, &rec), 0);
    EXPECT_EQ(lastError(), std::make_pair(0, std::string("成功")));
    ASSERT_EQ(NORIX_SDK_RegisterDVSStatusNotifyHandler(h, &Recorder::status, &rec), 0);
    // Two listeners were set up but one request is expected: the status handler is registered
    // without asking the platform.
    ASSERT_TRUE(alarms->waitForRequests([](const std::vector<AlarmManager::Request>& r) { return r.size() == 1; }));
    EXPECT_EQ(alarms->requests()[0].method, "subscribeAlarm");
    EXPECT_EQ(alarms->requests()[0].userId, userManager->sessionOf("alice"));
    // The same queue name is used below with pushAlarmBody to put a raw body where alice's alarms
    // arrive.
    EXPECT_EQ(alarms->requests()[0].flags, "alarm-hq");

    // 31 characters of prefix and 280 of filling make 311. The record's field keeps the first 255,
    // that is the prefix and 224 times 'x', while the separate argument keeps all 311.
    const std::string longUrl = "VDR://local/dvsid=1001/alarmin=" + std::string(280, 'x');
    struct Row {
        const char* name;
        AlarmManager::Alarm pushed;
        // What the record must hold, not what was pushed: a pushed type 99 is expected as 101, and
        // a count of -1 as 0.
        uint32_t type, count;
        std::string field;  // alarmObjectUrl as the record holds it
    } rows[] = {
        {"others given as 101", alarm("VDR://a/1", 99), 101, 2, "VDR://a/1"},
        {"IO alarm kept", alarm("VDR://a/2", 3), 3, 2, "VDR://a/2"},
        {"no count", [&] { auto a = alarm("VDR://a/3", 1); a.count = -1; return a; }(), 1, 0, "VDR://a/3"},
        {"long object cut to 255", alarm(longUrl, 10), 10, 2, longUrl.substr(0, 255)},
    };
    for (const Row& row : rows) ASSERT_TRUE(alarms->pushAlarm("hq", row.pushed)) << row.name;
    ASSERT_TRUE(waitUntil([&] { return rec.alarmCount() == 4; }));
    const auto got = rec.alarmsCopy();
    for (size_t i = 0; i < 4; ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const auto& a = got[i];  // one user, one thread: in the order pushed
        EXPECT_EQ(a.handle, h);
        EXPECT_EQ(a.urlArgument, row.pushed.objectUrl);  // the whole text
        EXPECT_EQ(a.info.alarmType, row.type);
        EXPECT_EQ(a.info.alarmState, 1u);
        EXPECT_EQ(a.info.alarmCount, row.count);
        EXPECT_EQ(std::string(a.info.alarmObjectUrl), row.field);
        EXPECT_TRUE(a.reservedNull);
        EXPECT_EQ(a.thread, "UserSubscribeAl");  // "UserSubscribeAlarmInfo" as the kernel keeps it
        // The whole division drops the milliseconds: 1465977600123 becomes 1465977600.
        const time_t seconds = static_cast<time_t>(row.pushed.timeMs / 1000);
        struct tm local;
        // The expected fields are worked out in the zone of the machine, as the SDK does, so the
        // test holds in any time zone.
        localtime_r(&seconds, &local);
        // struct tm counts years from 1900 and months from 0: June 2016 is held as 116 and 5 and
        // expected as 2016 and 6.
        EXPECT_EQ(a.info.alarmTime.year, static_cast<uint32_t>(local.tm_year + 1900));
        EXPECT_EQ(a.info.alarmTime.month, static_cast<uint32_t>(local.tm_mon + 1));
        EXPECT_EQ(a.info.alarmTime.day, static_cast<uint32_t>(local.tm_mday));
        EXPECT_EQ(a.info.alarmTime.weekday, static_cast<uint32_t>(local.tm_wday));
        EXPECT_EQ(a.info.alarmTime.hour, static_cast<uint32_t>(local.tm_hour));
        EXPECT_EQ(a.info.alarmTime.minute, static_cast<uint32_t>(local.tm_min));
        EXPECT_EQ(a.info.alarmTime.second, static_cast<uint32_t>(local.tm_sec));
        EXPECT_EQ(a.info.alarmTime.reserved, 0u);
        // tm_gmtoff is in seconds east of UTC and the record's zone in minutes: UTC+8 gives 28800
        // / 60 = 480. The zone is compared as signed, because zones west of UTC are negative.
        EXPECT_EQ(static_cast<int32_t>(a.info.alarmTime.zone), static_cast<int32_t>(local.tm_gmtoff / 60));
    }

    // A notice of 129 states: blocks of 128 and 1, in order. An empty one and a body that is no
    // notice are dropped.
    std::vector<AlarmManager::DeviceState> many;
    for (uint32_t i = 0; i < 129; ++i) many.push_back({12, 2000 + i, i % 2 == 0});
    // Pushed ahead of the good notice. If it gave a block, that block would come first and break
    // the counts checked below.
    ASSERT_TRUE(alarms->pushDeviceStatus({}));
    ASSERT_TRUE(alarms->pushAlarmBody("alarm-hq", "\xff\xff not a message"));
    ASSERT_TRUE(alarms->pushDeviceStatus(many));
    ASSERT_TRUE(waitUntil([&] { return rec.stateCount() == 2; }));
    const auto states = rec.statesCopy();
    ASSERT_EQ(states[0].block.count, 128);
    ASSERT_EQ(states[1].block.count, 1);
    for (int i = 0; i < 128; ++i) {
        EXPECT_EQ(states[0].block.infos[i].centerCode, 12u);
        EXPECT_EQ(states[0].block.infos[i].dvsCode, 2000u + i);
        // The states alternate with the index, so an entry shifted by one place would show up here
        // as well as in the code.
        EXPECT_EQ(states[0].block.infos[i].online, i % 2 == 0 ? 1 : 0);
    }
    // The last entry went into a block of its own: 2000 + 128.
    EXPECT_EQ(states[1].block.infos[0].dvsCode, 2128u);
    EXPECT_EQ(states[1].handle, h);
    EXPECT_EQ(states[1].thread, "UserSubscribeAl");
    // Still the four alarms from above, so the unreadable body on the alarm queue produced none.
    EXPECT_EQ(rec.alarmCount(), 4u);
}

// Alice's alarms come from "hq" and carol's from "north", while DVS states go to every listener.
// Both users share the broker, so a mix-up between subscriptions would show as a foreign alarm or
// a doubled state.
TEST_F(SdkSubscriptions, TwoUsersOnOneBrokerGetOnlyTheirOwnAlarmsAndEachStateOnce) {
    const uint32_t alice = login("alice", "secret");
    const uint32_t carol = login("carol", "pw-carol");
    ASSERT_NE(alice, 0u);
    ASSERT_NE(carol, 0u);
    Recorder& a = keep<Recorder>();
    Recorder& c = keep<Recorder>();
    ASSERT_NO_FATAL_FAILURE(listen(alice, a));
    ASSERT_NO_FATAL_FAILURE(listen(carol, c));

    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://hq/1")));
    ASSERT_TRUE(alarms->pushAlarm("north", alarm("VDR://north/1")));
    pushState(1001);
    pushState(1002);  // the marker: sent after the first on one connection
    ASSERT_TRUE(waitUntil([&] {
        return a.alarmsOf("VDR://hq/1") == 1 && c.alarmsOf("VDR://north/1") == 1 && a.statesOf(1002) == 1 &&
               c.statesOf(1002) == 1;
    }));
    // A second round, which gives a first-round alarm sent to the wrong user time to show up
    // before the zeros are checked.
    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://hq/2")));
    ASSERT_TRUE(alarms->pushAlarm("north", alarm("VDR://north/2")));
    ASSERT_TRUE(waitUntil([&] { return a.alarmsOf("VDR://hq/2") == 1 && c.alarmsOf("VDR://north/2") == 1; }));
    EXPECT_EQ(a.alarmsOf("VDR://north/1") + a.alarmsOf("VDR://north/2"), 0u);
    EXPECT_EQ(c.alarmsOf("VDR://hq/1") + c.alarmsOf("VDR://hq/2"), 0u);
    // Checked after state 1002 has arrived. A second delivery of 1001, one for each user on the
    // broker, would make this 2.
    EXPECT_EQ(a.statesOf(1001), 1u);
    EXPECT_EQ(c.statesOf(1001), 1u);
    for (const auto& x : a.alarmsCopy()) EXPECT_EQ(x.handle, alice);
    for (const auto& x : c.alarmsCopy()) EXPECT_EQ(x.handle, carol);
}

TEST_F(SdkSubscriptions, SubscribingTwiceKeepsTheFirstCallbackAndUnsubscribingStopsIt) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    // Nothing to end: 0, and nothing sent.
    EXPECT_EQ(NORIX_SDK_UnsubscribeAlarm(h), 0);
    EXPECT_EQ(NORIX_SDK_RegisterDVSStatusNotifyHandler(h, nullptr, nullptr), 0);
    EXPECT_EQ(requestsOf("unsubscribeAlarm"), 0u);

    Recorder& first = keep<Recorder>();
    Recorder& second = keep<Recorder>();
    ASSERT_EQ(NORIX_SDK_SubscribeAlarm(h, &Recorder::alarm, &first), 0);
    // Returns 0 like the first call but changes nothing: the recorder in use stays first, and no
    // second request goes out.
    ASSERT_EQ(NORIX_SDK_SubscribeAlarm(h, &Recorder::alarm, &second), 0);
    EXPECT_EQ(requestsOf("subscribeAlarm"), 1u);
    ASSERT_EQ(NORIX_SDK_RegisterDVSStatusNotifyHandler(h, &Recorder::status, &first), 0);
    ASSERT_EQ(NORIX_SDK_RegisterDVSStatusNotifyHandler(h, &Recorder::status, &second), 0);
    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://1")));
    pushState(1001);
    ASSERT_TRUE(waitUntil([&] { return first.alarmCount() == 1 && first.stateCount() == 1; }));
    // The marker: bob listens to the same queues. A notice bob has heard has been dispatched to
    // every handler there was for it, alice's included.
    const uint32_t bob = login("bob", "pw-bob");
    ASSERT_NE(bob, 0u);
    Recorder& marker = keep<Recorder>();
    ASSERT_EQ(NORIX_SDK_SubscribeAlarm(bob, &Recorder::alarm, &marker), 0);
    ASSERT_EQ(NORIX_SDK_RegisterDVSStatusNotifyHandler(bob, &Recorder::status, &marker), 0);

    // A null alarm callback unsubscribes: "unsubscribeAlarm" goes to the platform.
    ASSERT_EQ(NORIX_SDK_SubscribeAlarm(h, nullptr, nullptr), 0);
    // The request is read on the platform's side, so it is waited for and not just looked up after
    // the call returns.
    ASSERT_TRUE(alarms->waitForRequests([](const std::vector<AlarmManager::Request>& r) {
        return !r.empty() && r.back().method == "unsubscribeAlarm";
    }));
    EXPECT_EQ(alarms->requests().back().userId, userManager->sessionOf("alice"));
    // The status listener goes on alone; then a null status callback ends it too.
    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://2")));
    pushState(1002);
    // State 1002 still reaches the first recorder after its alarms ended: the two kinds of
    // subscription are independent.
    ASSERT_TRUE(waitUntil([&] { return first.statesOf(1002) == 1; }));
    ASSERT_EQ(NORIX_SDK_RegisterDVSStatusNotifyHandler(h, nullptr, nullptr), 0);
    pushState(1003);
    // Both notices alice no longer listens to have gone by before she subscribes again (a reply
    // to her new subscription is no proof of that: it comes on another subscription).
    ASSERT_TRUE(waitUntil([&] { return marker.alarmsOf("VDR://2") == 1 && marker.statesOf(1003) == 1; }));
    // After both were ended, a new callback is taken. This differs from the second subscribing
    // above, where the first one was still in force.
    ASSERT_NO_FATAL_FAILURE(listen(h, second));
    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://3")));
    pushState(1004);
    ASSERT_TRUE(waitUntil([&] { return second.alarmsOf("VDR://3") == 1 && second.statesOf(1004) == 1; }));
    // First had alarm 1 and the states 1001 and 1002; second had alarm 3 and state 1004. Alarm 2
    // and state 1003 fell in the gaps and went to neither.
    EXPECT_EQ(first.alarmCount(), 1u);
    EXPECT_EQ(first.stateCount(), 2u);
    EXPECT_EQ(second.alarmCount(), 1u);
    EXPECT_EQ(second.stateCount(), 1u);
}

TEST_F(SdkSubscriptions, ReportsOfAUserThePlatformLostAreDropped) {
    userManager->setHeartbeatPeriod(200);
    const uint32_t h = login();
    const uint32_t bob = login("bob", "pw-bob");  // stays online: the marker
    ASSERT_NE(h, 0u);
    ASSERT_NE(bob, 0u);
    Recorder& rec = keep<Recorder>();
    Recorder& marker = keep<Recorder>();
    ASSERT_NO_FATAL_FAILURE(listen(h, rec));
    ASSERT_NO_FATAL_FAILURE(listen(bob, marker));
    userManager->setUserOffline("alice", true);
    int online = 0;
    // Waits until the SDK itself knows that alice is offline, which the -501 shows. Reports pushed
    // before that could still reach her callback.
    ASSERT_TRUE(waitUntil([&] { return NORIX_SDK_GetDvsState(h, 12, 1001, &online) == -501; }));
    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://while-offline")));
    pushState(1001);
    // Bob listens to the same queue. Once he has both reports, zeros for alice mean dropped and
    // not merely late.
    ASSERT_TRUE(waitUntil([&] { return marker.alarmsOf("VDR://while-offline") == 1 && marker.statesOf(1001) == 1; }));
    EXPECT_EQ(rec.alarmCount(), 0u);
    EXPECT_EQ(rec.stateCount(), 0u);
    // Back online, the reports flow again.
    userManager->setUserOffline("alice", false);
    // The same poll in the other direction: no report is pushed until the SDK answers for alice
    // again.
    ASSERT_TRUE(waitUntil([&] { return NORIX_SDK_GetDvsState(h, 12, 1001, &online) == 0; }, 20000));
    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://online")));
    pushState(1002);
    ASSERT_TRUE(waitUntil([&] { return rec.alarmsOf("VDR://online") == 1 && rec.statesOf(1002) == 1; }));
}

TEST_F(SdkSubscriptions, NothingReachesAUserAfterLogoutAndNoUnsubscribeIsSent) {
    const uint32_t alice = login("alice", "secret");
    const uint32_t bob = login("bob", "pw-bob");
    ASSERT_NE(alice, 0u);
    ASSERT_NE(bob, 0u);
    Recorder& a = keep<Recorder>();
    Recorder& b = keep<Recorder>();
    ASSERT_NO_FATAL_FAILURE(listen(alice, a));
    ASSERT_NO_FATAL_FAILURE(listen(bob, b));
    // One dispatch thread for each user, although each of them has both an alarm and a status
    // subscription.
    EXPECT_TRUE(waitUntil([] { return dispatchThreads() == 2; }));
    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://before")));
    ASSERT_TRUE(waitUntil([&] { return a.alarmCount() == 1 && b.alarmCount() == 1; }));

    ASSERT_EQ(NORIX_SDK_Logout(alice), 0);
    // Checked without waiting, since the thread has to be gone when Logout returns. Only bob's is
    // left.
    EXPECT_EQ(dispatchThreads(), 1);  // joined by the logout
    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://after")));
    pushState(1001);
    ASSERT_TRUE(waitUntil([&] { return b.alarmsOf("VDR://after") == 1 && b.statesOf(1001) == 1; }));
    EXPECT_EQ(a.alarmCount(), 1u);
    EXPECT_EQ(a.stateCount(), 0u);
    // Ending a session by logout sends no unsubscribe request, unlike a call to
    // NORIX_SDK_UnsubscribeAlarm.
    EXPECT_EQ(requestsOf("unsubscribeAlarm"), 0u);
    EXPECT_EQ(NORIX_SDK_SubscribeAlarm(alice, &Recorder::alarm, &a), -101);
    EXPECT_EQ(NORIX_SDK_UnsubscribeAlarm(alice), -101);
    EXPECT_EQ(NORIX_SDK_RegisterDVSStatusNotifyHandler(alice, &Recorder::status, &a), -101);
}

TEST_F(SdkSubscriptions, ACallbackMayUnsubscribeOrLogItsOwnUserOut) {
    const uint32_t alice = login("alice", "secret");
    const uint32_t bob = login("bob", "pw-bob");
    ASSERT_NE(alice, 0u);
    ASSERT_NE(bob, 0u);
    // Bob's callback ends his own subscription from inside.
    Recorder& b = keep<Recorder>();
    // Starts at 1, which the call is not expected to return: success is 0 and the errors seen here
    // are negative. A value other than 1 therefore means that the call has come back.
    std::atomic<int> unsubscribed{1};
    b.onAlarm = [&](uint32_t handle) { unsubscribed = NORIX_SDK_UnsubscribeAlarm(handle); };
    ASSERT_EQ(NORIX_SDK_SubscribeAlarm(bob, &Recorder::alarm, &b), 0);
    // Alice's callback logs her out from inside.
    Recorder& a = keep<Recorder>();
    std::atomic<int> loggedOut{1};
    std::atomic<bool> returned{false};
    // The logout runs on the very thread it has to end. If it waited for that thread it would
    // hang, and returned would stay false.
    a.onAlarm = [&](uint32_t handle) {
        loggedOut = NORIX_SDK_Logout(handle);
        returned = true;
    };
    ASSERT_EQ(NORIX_SDK_SubscribeAlarm(alice, &Recorder::alarm, &a), 0);

    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://1")));
    ASSERT_TRUE(waitUntil([&] { return returned.load() && unsubscribed.load() != 1; }));
    EXPECT_EQ(loggedOut.load(), 0);
    EXPECT_EQ(unsubscribed.load(), 0);
    int online = 0;
    EXPECT_EQ(NORIX_SDK_GetDvsState(alice, 12, 1001, &online), -101);
    // Alice's thread ends by itself; Bob's stays for his object.
    EXPECT_TRUE(waitUntil([] { return dispatchThreads() == 1; }));
    EXPECT_TRUE(alarms->waitForRequests([](const std::vector<AlarmManager::Request>& r) {
        return !r.empty() && r.back().method == "unsubscribeAlarm";
    }));
    // Bob is still served: a new subscription of his gets the next alarm.
    Recorder& b2 = keep<Recorder>();
    ASSERT_EQ(NORIX_SDK_SubscribeAlarm(bob, &Recorder::alarm, &b2), 0);
    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://2")));
    ASSERT_TRUE(waitUntil([&] { return b2.alarmsOf("VDR://2") == 1; }));
    EXPECT_EQ(a.alarmCount(), 1u);
    // Bob's old recorder did not get the second alarm, which went to b2 alone.
    EXPECT_EQ(b.alarmCount(), 1u);
}

TEST_F(SdkSubscriptions, CleanupEndsSubscriptionsAndTheirThreads) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    Recorder& rec = keep<Recorder>();
    ASSERT_NO_FATAL_FAILURE(listen(h, rec));
    EXPECT_TRUE(waitUntil([] { return dispatchThreads() == 1; }));
    ASSERT_EQ(NORIX_SDK_Cleanup(), 0);
    // No waiting here either: the dispatch threads must have ended by the time Cleanup returns.
    EXPECT_EQ(dispatchThreads(), 0);
    // -204 is the answer while the SDK is not initialised. After Init the same handle gives -101,
    // because users do not survive a cleanup.
    EXPECT_EQ(NORIX_SDK_SubscribeAlarm(h, &Recorder::alarm, &rec), -204);
    EXPECT_EQ(NORIX_SDK_RegisterDVSStatusNotifyHandler(h, &Recorder::status, &rec), -204);
    ASSERT_EQ(NORIX_SDK_Init(), 0);
    EXPECT_EQ(NORIX_SDK_SubscribeAlarm(h, &Recorder::alarm, &rec), -101);
    EXPECT_EQ(lastError(), std::make_pair(-101, std::string("用户句柄无效")));
    EXPECT_EQ(NORIX_SDK_UnsubscribeAlarm(h), -101);
    EXPECT_EQ(NORIX_SDK_RegisterDVSStatusNotifyHandler(h, &Recorder::status, &rec), -101);
    // A new login subscribes afresh.
    const uint32_t again = login();
    ASSERT_NE(again, 0u);
    ASSERT_EQ(NORIX_SDK_SubscribeAlarm(again, &Recorder::alarm, &rec), 0);
    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://again")));
    ASSERT_TRUE(waitUntil([&] { return rec.alarmsOf("VDR://again") == 1; }));
}

TEST_F(SdkSubscriptions, APlatformRefusalIsReturnedAndNothingIsSubscribed) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    // The testbed now answers this method with the given code and text. Both must reach the caller
    // unchanged.
    kit.setRefuse("NORIX_AlarmManager", "subscribeAlarm", -705, "KEL不支持");
    Recorder& rec = keep<Recorder>();
    EXPECT_EQ(NORIX_SDK_SubscribeAlarm(h, &Recorder::alarm, &rec), -705);
    EXPECT_EQ(lastError(), std::make_pair(-705, std::string("KEL不支持")));
    kit.clearFaults();
    EXPECT_EQ(NORIX_SDK_UnsubscribeAlarm(h), 0);
    EXPECT_EQ(requestsOf("unsubscribeAlarm"), 0u);  // nothing was subscribed
    // The same call goes through once the refusal is lifted. Had the refused one left a
    // subscription behind, this would return 0 without asking the platform, and no alarm would
    // come.
    ASSERT_EQ(NORIX_SDK_SubscribeAlarm(h, &Recorder::alarm, &rec), 0);
    ASSERT_TRUE(alarms->pushAlarm("hq", alarm("VDR://1")));
    ASSERT_TRUE(waitUntil([&] { return rec.alarmCount() == 1; }));
}

// ---- Device search ---------------------------------------------------------------------------

struct Found {
    // Protects devices only. inside and mustNotRun are read without it, so a test has to set them
    // before it starts the search.
    mutable std::mutex lock;
    std::vector<std::pair<int32_t, NORIX_SDK_SearchDeviceInfo>> devices;
    std::function<void(int32_t)> inside;  // runs inside the callback
    // Points to a flag the test raises once the stop has returned. Calls that find it raised are
    // counted in lateCalls; null means that the test does not watch for them.
    std::atomic<bool>* mustNotRun = nullptr;
    std::atomic<int> lateCalls{0};

    size_t count() const {
        std::lock_guard<std::mutex> lk(lock);
        return devices.size();
    }
    size_t countOf(const std::string& serial) const {
        std::lock_guard<std::mutex> lk(lock);
        size_t n = 0;
        for (const auto& d : devices) n += serial == d.second.serialNumber;
        return n;
    }
    static void NORIX_CALLBACK callback(int32_t handle, NORIX_SDK_SearchDeviceInfo* info, void* user) {
        Found* self = static_cast<Found*>(user);
        // Looked at on entry, before the lock is taken, so time spent waiting for the lock cannot
        // make a call look late.
        if (self->mustNotRun && self->mustNotRun->load()) ++self->lateCalls;
        {
            std::lock_guard<std::mutex> lk(self->lock);
            self->devices.emplace_back(handle, *info);
        }
        // Called with the lock released, so that it may stop the search itself while the test
        // thread reads the counts.
        if (self->inside) self->inside(handle);
    }
};

DeviceSearch::Device device(const std::string& serial, const std::string& mac, const std::string& ip) {
    // Fields not given here keep the defaults of DeviceSearch::Device.
    DeviceSearch::Device d;
    d.serialNumber = serial;
    d.macAddress = mac;
    d.ipAddress = ip;
    return d;
}

// Counts what the module has received so far, over all users and searches of the test.
size_t searchRequests(const DeviceSearch& s, const std::string& method, const std::string& type) {
    size_t n = 0;
    for (const auto& r : s.requests()) n += r.method == method && r.dcType == type;
    return n;
}

// The module has the start request of that type (sent without waiting for an answer).
bool waitForStarts(const DeviceSearch& s, const std::string& type, size_t n) {
    // Waits for at least n. The requests add up over a whole test, so one that starts the same
    // type again has to raise n each time.
    return s.waitForRequests([&](const std::vector<DeviceSearch::Request>&) {
        return searchRequests(s, "startSearchDevice", type) >= n;
    });
}

TEST_F(SdkSubscriptions, ADeviceReportedThreeTimesInOtherCaseAndWithBlanksIsReportedOnce) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    DeviceSearch::Device cam = device("SN-A", "aa:bb:cc:dd:ee:0f", "192.168.1.10");
    cam.gatewayAddress = "192.168.100.254/24";  // 18 characters: cut to 15
    cam.netPort = 37777;
    cam.deviceType = "IPC-X";
    search->setDevices("IPC", {cam, device("SN-B", "AA:BB:CC:DD:EE:10", "192.168.1.11"),
                               device("SN-C", "aa:bb:cc:dd:ee:0f", "192.168.1.12")});  // same MAC, other IP
    // Devices and repeats are set before the search starts, as the testbed reports them in answer
    // to the start.
    search->setRepeats(3);
    Found& found = keep<Found>();
    int32_t sh = 0;
    ASSERT_EQ(NORIX_SDK_StartSearchDevice(h, &sh, "IPC", 45, &Found::callback, &found), 0);
    EXPECT_GT(sh, 0);
    // SN-A and SN-C have the same MAC but both count, so the address pair and not the MAC alone
    // tells devices apart.
    ASSERT_TRUE(waitUntil([&] { return found.count() == 3; }));
    // A late device after the repeats: proves the repeats were all handled.
    ASSERT_TRUE(search->report("IPC", {device("SN-D", "aa:bb:cc:dd:ee:11", "192.168.1.13")}));
    ASSERT_TRUE(waitUntil([&] { return found.countOf("SN-D") == 1; }));
    // Three devices and the late one. Repeats that were not recognised would have raised this
    // number.
    EXPECT_EQ(found.count(), 4u);
    for (const char* serial : {"SN-A", "SN-B", "SN-C"}) EXPECT_EQ(found.countOf(serial), 1u) << serial;

    const auto r = search->requests();
    ASSERT_GE(r.size(), 1u);
    EXPECT_EQ(r[0].method, "startSearchDevice");
    EXPECT_EQ(r[0].dcType, "IPC");
    EXPECT_EQ(r[0].timeout, 45u);
    EXPECT_EQ(r[0].userId, userManager->sessionOf("alice"));

    // Held to the end of the test, because the references below point into the vector the callback
    // appends to.
    std::lock_guard<std::mutex> lk(found.lock);
    const NORIX_SDK_SearchDeviceInfo& info = found.devices[0].second;
    EXPECT_EQ(found.devices[0].first, sh);
    EXPECT_STREQ(info.dcType, "IPC");
    EXPECT_STREQ(info.deviceType, "IPC-X");
    EXPECT_STREQ(info.serialNumber, "SN-A");
    EXPECT_STREQ(info.macAddress, "aa:bb:cc:dd:ee:0f");
    EXPECT_STREQ(info.ipAddress, "192.168.1.10");
    EXPECT_STREQ(info.subNetmask, "255.255.255.0");
    EXPECT_STREQ(info.gatewayAddress, "192.168.100.254");
    EXPECT_EQ(info.netPort, 37777u);
}

TEST_F(SdkSubscriptions, ASearchForgetsItsOldestDevicesPastItsBound) {
    const size_t bound = Ostrel::NorixSdk::SearchDeviceSession::kMaxSeenDevices;
    LogCapture log;
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    Found& found = keep<Found>();
    int32_t sh = 0;
    ASSERT_EQ(NORIX_SDK_StartSearchDevice(h, &sh, "IPC", 45, &Found::callback, &found), 0);
    // No devices were set, so what the callback gets is what the test reports by hand. It does so
    // once the module has the start.
    ASSERT_TRUE(waitForStarts(*search, "IPC", 1));
    // Serial number and MAC differ with the index and the IP stays the same, so each index counts
    // as a device of its own.
    auto nth = [](size_t i) { return device("SN-" + std::to_string(i), "m-" + std::to_string(i), "ip"); };
    std::vector<DeviceSearch::Device> invented;
    // Up to and including bound, which makes bound + 1 devices: the last one pushes SN-0 out of
    // the list.
    for (size_t i = 0; i <= bound; ++i) invented.push_back(nth(i));
    ASSERT_TRUE(search->report("IPC", invented));
    ASSERT_TRUE(waitUntil([&] { return found.count() == bound + 1; }, 20000)) << found.count();
    EXPECT_TRUE(LogCapture::contains("; 1 forgotten so far"));
    // The first one was forgotten and counts as new again; the newest is still known.
    ASSERT_TRUE(search->report("IPC", {nth(0), nth(bound), device("SN-end", "m-end", "ip")}));
    ASSERT_TRUE(waitUntil([&] { return found.countOf("SN-end") == 1; }));
    EXPECT_EQ(found.countOf("SN-0"), 2u);
    EXPECT_EQ(found.countOf("SN-" + std::to_string(bound)), 1u);
}

TEST_F(SdkSubscriptions, SearchingWhileTheUserLogsOutLeavesTheTypeFree) {
    // The user is logged out right after the search found it (a test hook inside the call).
    const uint32_t alice = login("alice", "secret");
    const uint32_t bob = login("bob", "pw-bob");
    ASSERT_NE(alice, 0u);
    ASSERT_NE(bob, 0u);
    Found& f = keep<Found>();
    int32_t sh = 0;
    {
        LogoutAtHook logout(Ostrel::NorixSdk::SdkTestHooks::BeforeSearch, alice);
        EXPECT_EQ(NORIX_SDK_StartSearchDevice(alice, &sh, "IPC", 10, &Found::callback, &f), -101);
        EXPECT_TRUE(logout.fired());
    }
    // A failed start of this kind leaves the caller's handle untouched.
    EXPECT_EQ(sh, 0);
    // Nothing holds the type: another user searches it.
    int32_t other = 0;
    EXPECT_EQ(NORIX_SDK_StartSearchDevice(bob, &other, "IPC", 10, &Found::callback, &f), 0);
    ASSERT_TRUE(waitForStarts(*search, "IPC", 1));
    // Neither a start nor a stop went out for alice, so the attempt ended before it reached the
    // platform.
    for (const auto& r : search->requests()) EXPECT_NE(r.userId, userManager->sessionOf("alice")) << r.method;
}

TEST_F(SdkSubscriptions, OneSearchPerDeviceTypeInTheProcess) {
    const uint32_t alice = login("alice", "secret");
    const uint32_t bob = login("bob", "pw-bob");
    ASSERT_NE(alice, 0u);
    ASSERT_NE(bob, 0u);
    Found& f = keep<Found>();
    int32_t first = 0, second = 0, other = 0;
    ASSERT_EQ(NORIX_SDK_StartSearchDevice(alice, &first, "IPC", 10, &Found::callback, &f), 0);
    EXPECT_EQ(NORIX_SDK_StartSearchDevice(alice, &second, "IPC", 10, &Found::callback, &f), -801);
    EXPECT_EQ(lastError(), std::make_pair(-801, std::string("DVS不支持")));
    // The type belongs to the process and not to the user: bob is refused as alice was, with the
    // same code.
    EXPECT_EQ(NORIX_SDK_StartSearchDevice(bob, &second, "IPC", 10, &Found::callback, &f), -801);
    EXPECT_EQ(second, 0);  // not written
    ASSERT_EQ(NORIX_SDK_StartSearchDevice(bob, &other, "NVR", 10, &Found::callback, &f), 0);
    EXPECT_NE(other, first);
    ASSERT_TRUE(waitForStarts(*search, "NVR", 1));  // sent after the IPC ones, on one connection
    // The two refused calls sent nothing.
    EXPECT_EQ(searchRequests(*search, "startSearchDevice", "IPC"), 1u);
    // Stopped, the type is free again; stopping twice or an unknown handle is 0.
    EXPECT_EQ(NORIX_SDK_StopSearchDevice(first), 0);
    EXPECT_EQ(NORIX_SDK_StopSearchDevice(first), 0);
    EXPECT_EQ(NORIX_SDK_StopSearchDevice(123456789), 0);
    EXPECT_EQ(NORIX_SDK_StartSearchDevice(bob, &second, "IPC", 10, &Found::callback, &f), 0);
    EXPECT_TRUE(search->waitForRequests([](const std::vector<DeviceSearch::Request>& r) {
        // Three stop calls were made, but only the first ended a search. The repeated and the
        // unknown handle must not send a request.
        size_t stops = 0;
        for (const auto& x : r) stops += x.method == "stopSearchDevice";
        return stops == 1;
    }));
}

TEST_F(SdkSubscriptions, ASearchStartThatCannotBeSentStillGivesAHandleThatHoldsItsTypeUntilStopped) {
    const uint32_t alice = login("alice", "secret");
    ASSERT_NE(alice, 0u);
    Found& f = keep<Found>();
    // A device type longer than the broker takes in one message: the start never leaves.
    const std::string huge(size_t(testbed::NatsServer::kMaxPayload) + 1, 'x');
    int32_t h = 0, again = 0;
    // Unlike the other failures, -603 comes after the search has been registered, which is why the
    // handle is written.
    EXPECT_EQ(NORIX_SDK_StartSearchDevice(alice, &h, huge.c_str(), 10, &Found::callback, &f), -603);
    EXPECT_EQ(lastError().first, -603);
    EXPECT_NE(h, 0) << "written all the same: the caller must stop it";
    EXPECT_EQ(NORIX_SDK_StartSearchDevice(alice, &again, huge.c_str(), 10, &Found::callback, &f), -801);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(NORIX_SDK_StopSearchDevice(h), 0);
    // Getting -603 again and not -801 shows that the stop freed the type: the call came as far as
    // sending.
    EXPECT_EQ(NORIX_SDK_StartSearchDevice(alice, &again, huge.c_str(), 10, &Found::callback, &f), -603);
    EXPECT_NE(again, 0);
    EXPECT_NE(again, h);
    EXPECT_EQ(NORIX_SDK_StopSearchDevice(again), 0);
    // Other types are searched as usual meanwhile.
    int32_t ipc = 0;
    ASSERT_EQ(NORIX_SDK_StartSearchDevice(alice, &ipc, "IPC", 10, &Found::callback, &f), 0);
    ASSERT_TRUE(waitForStarts(*search, "IPC", 1));
    EXPECT_EQ(NORIX_SDK_StopSearchDevice(ipc), 0);
}

TEST_F(SdkSubscriptions, StopSendsTheStopAndLaterNoticesAreDroppedWhileAnotherSearchGoesOn) {
    const uint32_t alice = login("alice", "secret");
    const uint32_t bob = login("bob", "pw-bob");  // the same broker connection
    ASSERT_NE(alice, 0u);
    ASSERT_NE(bob, 0u);
    search->setDevices("IPC", {device("SN-1", "00:00:00:00:00:01", "10.0.0.1")});
    search->setDevices("NVR", {device("SN-2", "00:00:00:00:00:02", "10.0.0.2")});
    Found& ipc = keep<Found>();
    Found& nvr = keep<Found>();
    int32_t hi = 0, hn = 0;
    ASSERT_EQ(NORIX_SDK_StartSearchDevice(alice, &hi, "IPC", 10, &Found::callback, &ipc), 0);
    ASSERT_EQ(NORIX_SDK_StartSearchDevice(bob, &hn, "NVR", 10, &Found::callback, &nvr), 0);
    ASSERT_TRUE(waitUntil([&] { return ipc.count() == 1 && nvr.count() == 1; }));

    ASSERT_EQ(NORIX_SDK_StopSearchDevice(hi), 0);
    // The stop has to name the type and the user of the search it ends.
    ASSERT_TRUE(search->waitForRequests([&](const std::vector<DeviceSearch::Request>& r) {
        return !r.empty() && r.back().method == "stopSearchDevice" && r.back().dcType == "IPC" &&
               r.back().userId == userManager->sessionOf("alice");
    }));
    // Reported before the NVR device. As the two users share a connection, SN-4 arriving means
    // that SN-3 has already gone past.
    ASSERT_TRUE(search->report("IPC", {device("SN-3", "00:00:00:00:00:03", "10.0.0.3")}));
    ASSERT_TRUE(search->report("NVR", {device("SN-4", "00:00:00:00:00:04", "10.0.0.4")}));
    ASSERT_TRUE(waitUntil([&] { return nvr.countOf("SN-4") == 1; }));
    EXPECT_EQ(ipc.count(), 1u);
    EXPECT_EQ(nvr.count(), 2u);
}

TEST_F(SdkSubscriptions, ASearchStoppedFromItsOwnCallbackReportsNoMore) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    search->setDevices("IPC", {device("SN-1", "01", "10.0.0.1"), device("SN-2", "02", "10.0.0.2"),
                               device("SN-3", "03", "10.0.0.3")});
    Found& f = keep<Found>();
    std::atomic<int> stopped{1};
    // Uses the handle the callback is given. sh belongs to the test thread, which writes it again
    // for the second search.
    f.inside = [&](int32_t handle) { stopped = NORIX_SDK_StopSearchDevice(handle); };
    int32_t sh = 0;
    ASSERT_EQ(NORIX_SDK_StartSearchDevice(h, &sh, "IPC", 10, &Found::callback, &f), 0);
    ASSERT_TRUE(search->waitForRequests([](const std::vector<DeviceSearch::Request>& r) {
        return !r.empty() && r.back().method == "stopSearchDevice";
    }));
    ASSERT_TRUE(waitUntil([&] { return stopped.load() != 1; }));  // the stop returns after sending
    EXPECT_EQ(stopped.load(), 0);
    // The search's handler is gone: the notices still under way reach nothing.
    Found& g = keep<Found>();
    // This search is the marker: its device is reported after the three of the first search, so f
    // can be checked once it has arrived.
    ASSERT_EQ(NORIX_SDK_StartSearchDevice(h, &sh, "NVR", 10, &Found::callback, &g), 0);
    ASSERT_TRUE(waitForStarts(*search, "NVR", 1));
    ASSERT_TRUE(search->report("NVR", {device("SN-9", "09", "10.0.0.9")}));
    ASSERT_TRUE(waitUntil([&] { return g.countOf("SN-9") == 1; }));
    // SN-1 was the one whose callback stopped the search; SN-2 and SN-3 were already on their way
    // and were dropped.
    EXPECT_EQ(f.count(), 1u);
}

TEST_F(SdkSubscriptions, StopRacingNoticesLeavesNoCallbackAfterItReturns) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    std::vector<DeviceSearch::Device> many;
    std::vector<DeviceSearch::Device> more;
    for (int i = 0; i < 300; ++i) {
        many.push_back(device("SN-" + std::to_string(i), "m" + std::to_string(i), "ip"));
        // Serials and MACs differ from those in many, so none of the 600 devices is left out as a
        // repeat.
        more.push_back(device("SN-more-" + std::to_string(i), "n" + std::to_string(i), "ip"));
    }
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        search->setDevices("IPC", many);
        std::atomic<bool> stopReturned{false};
        Found& f = keep<Found>();
        f.mustNotRun = &stopReturned;
        int32_t sh = 0;
        ASSERT_EQ(NORIX_SDK_StartSearchDevice(h, &sh, "IPC", 10, &Found::callback, &f), 0);
        // Each round adds one start to the module's list, hence round + 1.
        ASSERT_TRUE(waitForStarts(*search, "IPC", static_cast<size_t>(round + 1)));
        std::thread reporter([&] { search->report("IPC", more); });
        // Moves the stop to another point in the stream each round: after 0, 50, 100, 150 and 200
        // devices.
        ASSERT_TRUE(waitUntil([&] { return f.count() >= static_cast<size_t>(round * 50); }));
        std::thread stopper([&] {
            EXPECT_EQ(NORIX_SDK_StopSearchDevice(sh), 0);
            // Raised after the stop has come back. A callback that begins from here on finds it
            // set and counts as late.
            stopReturned = true;
        });
        stopper.join();
        reporter.join();
        // Whatever was under way is handled (or dropped) by now: the NVR marker comes after.
        int32_t marker = 0;
        Found& m = keep<Found>();
        search->setDevices("NVR", {device("SN-M", "mm", "ip")});
        ASSERT_EQ(NORIX_SDK_StartSearchDevice(h, &marker, "NVR", 10, &Found::callback, &m), 0);
        ASSERT_TRUE(waitUntil([&] { return m.count() == 1; }));
        EXPECT_EQ(NORIX_SDK_StopSearchDevice(marker), 0);
        EXPECT_EQ(f.lateCalls.load(), 0);
        // 300 devices from the search and 300 from the reporter are the most that can come; more
        // would mean that one was reported twice.
        EXPECT_LE(f.count(), 600u);
    }
}

TEST_F(SdkSubscriptions, LogoutAndCleanupStopTheirSearches) {
    const uint32_t alice = login("alice", "secret");
    const uint32_t bob = login("bob", "pw-bob");
    ASSERT_NE(alice, 0u);
    ASSERT_NE(bob, 0u);
    Found& f = keep<Found>();
    int32_t a1 = 0, a2 = 0, b1 = 0;
    ASSERT_EQ(NORIX_SDK_StartSearchDevice(alice, &a1, "IPC", 10, &Found::callback, &f), 0);
    ASSERT_EQ(NORIX_SDK_StartSearchDevice(alice, &a2, "NVR", 10, &Found::callback, &f), 0);
    ASSERT_EQ(NORIX_SDK_StartSearchDevice(bob, &b1, "DVR", 10, &Found::callback, &f), 0);
    ASSERT_EQ(NORIX_SDK_Logout(alice), 0);
    ASSERT_TRUE(search->waitForRequests([](const std::vector<DeviceSearch::Request>& r) {
        // A set, because the order in which a logout stops its searches does not matter.
        std::set<std::string> stopped;
        for (const auto& x : r)
            if (x.method == "stopSearchDevice") stopped.insert(x.dcType);
        return stopped == std::set<std::string>{"IPC", "NVR"};
    }));
    // Alice's types are free; Bob's search is still there.
    int32_t again = 0;
    EXPECT_EQ(NORIX_SDK_StartSearchDevice(bob, &again, "IPC", 10, &Found::callback, &f), 0);
    // Refused while bob's own DVR search runs. The handle in again stays that of the IPC search.
    EXPECT_EQ(NORIX_SDK_StartSearchDevice(bob, &again, "DVR", 10, &Found::callback, &f), -801);

    ASSERT_EQ(NORIX_SDK_Cleanup(), 0);
    // The stops are notices: Cleanup sends them and closes, and the platform reads them on its
    // own thread a moment later.
    EXPECT_TRUE(search->waitForRequests([](const std::vector<DeviceSearch::Request>& r) {
        size_t dvr = 0, ipc = 0;
        for (const auto& x : r) {
            if (x.method != "stopSearchDevice") continue;
            dvr += x.dcType == "DVR";
            ipc += x.dcType == "IPC";
        }
        // IPC is stopped twice in this test, once by alice's logout and once by the cleanup for
        // bob, and DVR once by the cleanup.
        return dvr >= 1 && ipc >= 2;
    }));
    // The wait above accepts more than that. These two lines make the numbers exact, so a search
    // stopped twice would be noticed.
    EXPECT_EQ(searchRequests(*search, "stopSearchDevice", "DVR"), 1u);
    EXPECT_EQ(searchRequests(*search, "stopSearchDevice", "IPC"), 2u);
    // Stopping works without initialisation.
    EXPECT_EQ(NORIX_SDK_StopSearchDevice(b1), 0);
    EXPECT_EQ(lastError().first, 0);
}

TEST_F(SdkSubscriptions, CheckOrders) {
    const uint32_t h = login();
    ASSERT_NE(h, 0u);
    Found& f = keep<Found>();
    Recorder& rec = keep<Recorder>();
    int32_t sh = 0;
    // One call with the result expected before and after Cleanup. Together the rows fix the order
    // of checks: missing arguments give -103 in both states, then comes -204 for no
    // initialisation, then -101 for an unknown user. Stopping an unknown search is 0 in both.
    struct Row {
        const char* name;
        std::function<int()> call;
        int initialised, notInitialised;
    } rows[] = {
        {"search handle null", [&] { return NORIX_SDK_StartSearchDevice(h, nullptr, "IPC", 1, &Found::callback, &f); }, -103, -103},
        {"type null", [&] { return NORIX_SDK_StartSearchDevice(h, &sh, nullptr, 1, &Found::callback, &f); }, -103, -103},
        {"callback null", [&] { return NORIX_SDK_StartSearchDevice(h, &sh, "IPC", 1, nullptr, &f); }, -103, -103},
        {"search bad user", [&] { return NORIX_SDK_StartSearchDevice(0, &sh, "IPC", 1, &Found::callback, &f); }, -101, -204},
        {"subscribe bad user", [&] { return NORIX_SDK_SubscribeAlarm(0, &Recorder::alarm, &rec); }, -101, -204},
        {"subscribe null callback, bad user", [&] { return NORIX_SDK_SubscribeAlarm(0, nullptr, nullptr); }, -101, -204},
        {"unsubscribe bad user", [&] { return NORIX_SDK_UnsubscribeAlarm(7); }, -101, -204},
        {"status bad user", [&] { return NORIX_SDK_RegisterDVSStatusNotifyHandler(0, &Recorder::status, &rec); }, -101, -204},
        {"stop unknown", [&] { return NORIX_SDK_StopSearchDevice(-5); }, 0, 0},
    };
    for (int pass = 0; pass < 2; ++pass) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const int expected = pass == 0 ? row.initialised : row.notInitialised;
            EXPECT_EQ(row.call(), expected);
            // The stored error must agree with the returned one, and a stop that returns 0 must
            // also clear what the row before it left.
            EXPECT_EQ(lastError().first, expected);
        }
        if (pass == 0) {
            // Between the passes, so the second one runs the same rows without initialisation.
            ASSERT_EQ(NORIX_SDK_Cleanup(), 0);
        }
    }
    // None of the rows in either pass may write a handle, call back or send a request.
    EXPECT_EQ(sh, 0);
    EXPECT_EQ(f.count(), 0u);
    EXPECT_TRUE(search->requests().empty());
}

}  // namespace
