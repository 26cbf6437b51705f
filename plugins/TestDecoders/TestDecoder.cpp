// Small plug-ins for the tests of the decoder plug-in manager, the decoder graph and the
// decoder filter. One source, several libraries (see CMakeLists.txt):
//   TEST_PLUGIN_SCRIPTED  a decoder scripted through TestDecoderControl; decodes on its own thread
//   TEST_PLUGIN_WINDOW    the same, also an ICreateDecoderByWnd (needs a window)
//   TEST_PLUGIN_REFUSE    getDecoderObj answers false
//   TEST_PLUGIN_NOEXPORT  no getDecoderObj at all

#include <atomic>
#include <new>
#include <thread>

#include "Common/IDecoder.h"
#include "TestDecoderControl.h"

using namespace Ostrel::Kel::Decoder;

// C linkage keeps the symbol names unmangled, so dlsym finds them by their plain names; default
// visibility exports them even when the library is built with hidden symbols.
#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef TEST_PLUGIN_NAME
#define TEST_PLUGIN_NAME "Scripted"
#endif

namespace {

TestDecoderControl& control() {
    static TestDecoderControl c;  // lives as long as the library
    return c;
}

// init() or create() starts one worker thread, input() records and queues data, and run() hands
// each queued item to the callback as a frame. Script and counters sit under the control block's
// mutex, the decoder's own state under mutex_.
class ScriptedDecoder : public IDecoder {
public:
    ScriptedDecoder() {
        std::lock_guard<std::mutex> lock(control().mutex);
        ++control().created;
    }
    ~ScriptedDecoder() override {
        // Ends the worker before the members it uses go away. This call is counted too: one
        // explicit stop() followed by deletion leaves stops at 2 and destroyed at 1.
        stop();
        std::lock_guard<std::mutex> lock(control().mutex);
        ++control().destroyed;
        control().changed.notify_all();
    }
    const char* name() override { return TEST_PLUGIN_NAME; }
    bool init(const char* data, int length, int codec) override {
        TestDecoderControl& c = control();
        {
            std::unique_lock<std::mutex> lock(c.mutex);
            // Recorded before the hold below, so a test can see that a held init() has arrived.
            // Null data or a length of 0 or less is recorded as an empty string.
            c.inits.push_back({std::string(data ? data : "", data && length > 0 ? length : 0), codec});
            c.changed.notify_all();
            c.changed.wait(lock, [&] {
                for (int held : c.holdInitCodecs)
                    if (held == codec) return false;
                return true;
            });
            // Looked up after the hold, so a codec listed while init() was waiting is still
            // refused.
            for (int refused : c.refuseInitCodecs)
                if (refused == codec) return false;
        }
        startThread();
        return true;
    }
    void stop() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            cv_.notify_all();
        }
        // Joined without mutex_, which run() needs to wake and return. A stop() from inside the
        // callback runs on the worker itself, which cannot join itself.
        if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
        std::lock_guard<std::mutex> lock(control().mutex);
        ++control().stops;
        control().changed.notify_all();
    }
    int input(const char* data, int length, bool flag) override {
        TestDecoderControl& c = control();
        int rc = 0;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            c.inputs.push_back({std::string(data, length > 0 ? length : 0), flag});
            // With inputResults {-7, 0} the first call answers -7 and queues nothing, the second
            // answers 0 and queues; later calls answer 0. Refused data still appears in inputs.
            if (!c.inputResults.empty()) {
                rc = c.inputResults.front();
                c.inputResults.pop_front();
            }
            c.changed.notify_all();
        }
        if (rc == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back({std::string(data, length > 0 ? length : 0), flag});
            cv_.notify_all();
        }
        return rc;
    }
    int reserved(int, void*) override { return -1; }
    bool clear() override {
        std::lock_guard<std::mutex> lock(control().mutex);
        // Only counts the call; queued inputs stay in pending_.
        ++control().clears;
        return true;
    }
    bool setCallback(ZRDecodedFrameCallback callback, void* user) override {
        if (callback && control().refuseCallback) return false;
        std::unique_lock<std::mutex> lock(mutex_);
        callback_ = callback;
        user_ = user;
        // Removing the callback waits for one in progress, so `user` is no longer in use on
        // return. On the worker's own thread that wait would never end.
        if (!callback && std::this_thread::get_id() != thread_.get_id())
            idle_.wait(lock, [this] { return !inCallback_; });
        return true;
    }

protected:
    void startThread() {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is never reset, so a stopped decoder starts no new thread.
        if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
            // Checked before the queue: inputs still pending at a stop are dropped.
            if (stopping_) return;
            TestDecoderInput in = std::move(pending_.front());
            pending_.pop_front();
            if (!callback_) continue;
            ZRDecodedFrameCallback cb = callback_;
            void* user = user_;
            inCallback_ = true;
            // Unlocked so that the callback may call input() or setCallback() on this decoder;
            // mutex_ is not recursive.
            lock.unlock();
            // The control block's lock is never taken while this decoder's lock is held.
            ZRFrameType info{};
            {
                std::lock_guard<std::mutex> c(control().mutex);
                info.format = in.flag ? control().videoFormat : 30;
                info.frameRate = 25;
                info.width = in.flag ? control().width : 0;
                info.height = in.flag ? control().height : 0;
            }
            // The bytes belong to `in` and last only until this iteration ends.
            cb(&in.data[0], in.data.size(), &info, user);
            {
                std::lock_guard<std::mutex> c(control().mutex);
                ++control().callbacksDelivered;
                control().changed.notify_all();
            }
            lock.lock();
            inCallback_ = false;
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable idle_;
    std::deque<TestDecoderInput> pending_;
    std::thread thread_;
    bool stopping_ = false;
    bool inCallback_ = false;
    ZRDecodedFrameCallback callback_ = nullptr;
    void* user_ = nullptr;
};

#ifdef TEST_PLUGIN_WINDOW
class WindowDecoder : public ScriptedDecoder, public ICreateDecoderByWnd {
public:
    int create(const char* data, int length, int audioCodec, int width, int height,
               HWND window) override {
        {
            std::lock_guard<std::mutex> lock(control().mutex);
            control().windowCreates.push_back({audioCodec, window});
            // Codec -1 marks an entry made by create() rather than init().
            control().inits.push_back({std::string(data ? data : "", data && length > 0 ? length : 0), -1});
        }
        // The attempt is already recorded, but no worker starts without a window.
        if (window == 0) return -4;
        startThread();
        return 0;
    }
};
#endif

}  // namespace

// Each plug-in library has its own control block, so scripting one leaves the others unchanged.
TEST_EXPORT TestDecoderControl* testDecoderControl() { return &control(); }

#ifndef TEST_PLUGIN_NOEXPORT
TEST_EXPORT bool getDecoderObj(IDecoder** decoder) {
#if defined(TEST_PLUGIN_REFUSE)
    (void)decoder;
    return false;
#elif defined(TEST_PLUGIN_WINDOW)
    *decoder = new (std::nothrow) WindowDecoder();
    return *decoder != nullptr;
#else
    *decoder = new (std::nothrow) ScriptedDecoder();
    return *decoder != nullptr;
#endif
}
#endif
