#include "Base/KeptThread.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

#include "Base/LastError.h"

namespace Ostrel {
namespace Base {

// One function's run: what join() waits for.
struct KeptThread::Run {
    std::mutex lock;
    std::condition_variable cv;
    bool done = false;  // guarded by lock
    std::thread::id thread;  // set before the KeptThread is returned, then only read
    // A thread that is not kept once its function returned ends, and is handed here (under lock,
    // with done) for join() to join: join() returns only once no code runs on it any more. When
    // nobody joins (detach), the run's last owner lets it go.
    std::thread ending;
    ~Run() {
        if (ending.joinable()) ending.detach();
    }
};

namespace {

// One thread of the registry. Its fields but `thread` are guarded by the registry's lock.
struct Kept {
    std::thread thread;
    std::condition_variable cv;  // signalled when a function is given or the thread must leave
    std::function<void()> job;
    std::shared_ptr<KeptThread::Run> run;
    bool leave = false;
};

// Every thread the registry made and that has not left yet. `lock` is taken before any Run's
// lock; no other lock is taken under it.
struct Registry {
    std::mutex lock;
    pid_t pid = ::getpid();  // the process the threads below belong to
    bool keeping = true;
    std::vector<Kept*> parked;                   // waiting for a function, last parked last
    std::vector<std::unique_ptr<Kept>> threads;  // parked or running a function
};

// Never destroyed: parked threads wait on it until the process exits.
Registry& registry() {
    static Registry* const r = new Registry();
    return *r;
}

// A child made by fork() has none of its parent's threads: the registry's records of them are
// dropped unused (neither joined nor detached, since the threads are not there) before the
// child starts threads of its own. Called with the lock held.
void forgetParentsThreads(Registry& r) {
    const pid_t self = ::getpid();
    if (r.pid == self) return;
    r.pid = self;
    r.parked.clear();
    for (auto& k : r.threads) (void)k.release();
    r.threads.clear();
}

const char kParkedName[] = "[Kept]";

void threadMain(Kept* self) {
    Registry& r = registry();
    pthread_setname_np(pthread_self(), kParkedName);
    std::unique_lock<std::mutex> lk(r.lock);
    for (;;) {
        self->cv.wait(lk, [self] { return self->job || self->leave; });
        if (!self->job) return;  // endParked joins this thread and frees `self`
        std::function<void()> job = std::move(self->job);
        self->job = nullptr;
        std::shared_ptr<KeptThread::Run> run = std::move(self->run);
        lk.unlock();

        job();          // an escaping exception ends the process, as on a std::thread
        job = nullptr;  // the captured state goes before join() returns
        ZR_ClearLastError();
        pthread_setname_np(pthread_self(), kParkedName);

        lk.lock();
        const bool stay = r.keeping && r.parked.size() < KeptThread::kMaxParked;
        std::thread own;
        if (stay) {
            r.parked.push_back(self);
        } else {
            // Not kept: the thread ends, and whoever joins the run joins the thread itself.
            for (auto it = r.threads.begin(); it != r.threads.end(); ++it) {
                if (it->get() != self) continue;
                own = std::move(self->thread);
                r.threads.erase(it);  // frees `self`: not touched below
                break;
            }
            lk.unlock();
        }
        {
            std::lock_guard<std::mutex> g(run->lock);
            run->ending = std::move(own);
            run->done = true;
        }
        run->cv.notify_all();
        run.reset();  // the last owner of a detached run lets this thread go
        if (stay) continue;
        return;
    }
}

[[noreturn]] void fail(std::errc code) { throw std::system_error(std::make_error_code(code)); }

}  // namespace

void KeptThread::start(std::function<void()> f) {
    auto run = std::make_shared<Run>();
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.lock);
    forgetParentsThreads(r);
    if (!r.parked.empty()) {
        Kept* k = r.parked.back();
        r.parked.pop_back();
        k->job = std::move(f);
        k->run = run;
        run->thread = k->thread.get_id();
        // Under the lock: once it is let go, the thread may run the function, end and be freed.
        k->cv.notify_one();
    } else {
        auto k = std::make_unique<Kept>();
        k->job = std::move(f);
        k->run = run;
        Kept* raw = k.get();
        raw->thread = std::thread(threadMain, raw);  // it waits for the lock before it looks
        run->thread = raw->thread.get_id();
        r.threads.push_back(std::move(k));
    }
    m_run = std::move(run);
}

KeptThread& KeptThread::operator=(KeptThread&& other) noexcept {
    if (m_run) std::terminate();
    m_run = std::move(other.m_run);
    return *this;
}

KeptThread::~KeptThread() {
    if (m_run) std::terminate();
}

void KeptThread::join() {
    if (!m_run) fail(std::errc::invalid_argument);
    if (m_run->thread == std::this_thread::get_id()) fail(std::errc::resource_deadlock_would_occur);
    std::thread ending;
    {
        std::unique_lock<std::mutex> lk(m_run->lock);
        m_run->cv.wait(lk, [this] { return m_run->done; });
        ending = std::move(m_run->ending);
    }
    // A thread that was not kept: joined, so that nothing of it runs once join() returns (a
    // library unloaded next may take the code it still ran).
    if (ending.joinable()) ending.join();
    m_run.reset();
}

void KeptThread::detach() {
    if (!m_run) fail(std::errc::invalid_argument);
    m_run.reset();
}

std::thread::id KeptThread::get_id() const noexcept { return m_run ? m_run->thread : std::thread::id(); }

void KeptThread::endParked() {
    Registry& r = registry();
    std::vector<std::unique_ptr<Kept>> ending;
    {
        std::lock_guard<std::mutex> lk(r.lock);
        forgetParentsThreads(r);
        r.keeping = false;
        for (Kept* k : r.parked) {
            k->leave = true;
            k->cv.notify_one();
            for (auto it = r.threads.begin(); it != r.threads.end(); ++it) {
                if (it->get() != k) continue;
                ending.push_back(std::move(*it));
                r.threads.erase(it);
                break;
            }
        }
        r.parked.clear();
    }
    for (auto& k : ending) k->thread.join();
}

void KeptThread::resume() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.lock);
    r.keeping = true;
}

unsigned KeptThread::parkedCount() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lk(r.lock);
    forgetParentsThreads(r);
    return static_cast<unsigned>(r.parked.size());
}

}  // namespace Base
}  // namespace Ostrel
