#pragma once

// The parent's end of a real PlayWorker process for the tests: the link made through Base's
// ShareMEMBuffer exactly as the player library makes it, a worker child process (its stderr read
// line by line), and media records placed in the shared data area.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../Base/WaitFor.h"
#include "Base/MediaPackage.h"
#include "Base/ShareMEMBuffer.h"
#include "PlayWorker/ProcessMessage.h"

namespace workertest {

using Ostrel::Base::MediaPackage;
using Ostrel::Base::ShareMEMBuffer;
using namespace Ostrel::PlayWorker;

inline PROCESS_MESSAGE message(int channel, int code) { return makeMessage(channel, code); }

template <class Payload>
Payload& as(PROCESS_MESSAGE& m) {
    return reinterpret_cast<Payload&>(m);
}

// Polls every 2 ms; 20 s: a worker process starts on a loaded machine.
inline constexpr testwait::Waiter waitFor{std::chrono::seconds(20), std::chrono::milliseconds(2)};

// Records the parent receives, with their arrival time.
class Inbox {
public:
    struct Entry {
        PROCESS_MESSAGE m;
        std::chrono::steady_clock::time_point at;
    };
    ShareMEMBuffer::ReceiveCallback callback() {
        return ShareMEMBuffer::ReceiveCallback([this](void* data, int length) {
            Entry e;
            std::memset(&e.m, 0, sizeof e.m);
            std::memcpy(&e.m, data, size_t(std::min<int>(length, int(sizeof e.m))));
            e.at = std::chrono::steady_clock::now();
            std::lock_guard<std::mutex> guard(lock_);
            records_.push_back(e);
            arrived_.notify_all();
        });
    }
    // The next record that `accept` takes, within ms; the ones it skips are dropped unless keep.
    bool next(Entry& out, int ms = 20000, const std::function<bool(const PROCESS_MESSAGE&)>& accept = {}) {
        std::unique_lock<std::mutex> guard(lock_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            while (!records_.empty()) {
                Entry e = records_.front();
                records_.pop_front();
                if (!accept || accept(e.m)) {
                    out = e;
                    return true;
                }
            }
            if (arrived_.wait_until(guard, deadline) == std::cv_status::timeout && records_.empty()) return false;
        }
    }
    bool nextOf(int code, PROCESS_MESSAGE& out, int ms = 20000) {
        Entry e;
        if (!next(e, ms, [code](const PROCESS_MESSAGE& m) { return m.code == code; })) return false;
        out = e.m;
        return true;
    }
    // Removes the records of code from the queue; how many there were.
    int drop(int code) {
        std::lock_guard<std::mutex> guard(lock_);
        int n = 0;
        for (auto it = records_.begin(); it != records_.end();) {
            if (it->m.code == code) {
                it = records_.erase(it);
                ++n;
            } else {
                ++it;
            }
        }
        return n;
    }
    size_t size() {
        std::lock_guard<std::mutex> guard(lock_);
        return records_.size();
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::deque<Entry> records_;
};

// A PlayWorker child process. Its stderr is read into lines by a thread of its own, its stdout
// (which should stay empty: it is the application's) by another. Debug lines are on unless env
// sets NORIX_PLAYWORKER_LOG.
class WorkerProcess {
public:
    WorkerProcess() = default;
    ~WorkerProcess() { kill(); }
    WorkerProcess(const WorkerProcess&) = delete;
    WorkerProcess& operator=(const WorkerProcess&) = delete;

    bool start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        int fds[2], outFds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        if (::pipe2(outFds, O_CLOEXEC) != 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return false;
        }
        std::vector<std::string> all = {PLAYWORKER_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 2);
            ::dup2(outFds[1], 1);
            for (auto& kv : env) ::setenv(kv.first.c_str(), kv.second.c_str(), 1);
            if (!env.count("NORIX_PLAYWORKER_LOG")) ::setenv("NORIX_PLAYWORKER_LOG", "debug", 1);
            ::execv(argv[0], argv.data());
            std::_Exit(127);
        }
        ::close(fds[1]);
        ::close(outFds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            ::close(outFds[0]);
            return false;
        }
        const int outFd = outFds[0];
        outReader_ = std::thread([this, outFd] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(outFd, buffer, sizeof buffer);
                if (n <= 0) break;
                std::lock_guard<std::mutex> guard(lock_);
                stdout_.append(buffer, size_t(n));
            }
            ::close(outFd);
        });
        const int fd = fds[0];
        reader_ = std::thread([this, fd] {
            std::string line;
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                std::lock_guard<std::mutex> guard(lock_);
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] == '\n') {
                        lines_.push_back(line);
                        line.clear();
                    } else if (buffer[i] != '\r') {
                        line += buffer[i];
                    }
                }
                changed_.notify_all();
            }
            ::close(fd);
        });
        return true;
    }
    pid_t pid() const { return pid_; }
    // True once a line containing `text` was written, within ms.
    bool said(const std::string& text, int ms = 20000) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(ms), [&] {
            for (auto& l : lines_)
                if (l.find(text) != std::string::npos) return true;
            return false;
        });
    }
    // What the worker wrote to stdout (complete once it has ended).
    std::string stdoutText() {
        std::lock_guard<std::mutex> guard(lock_);
        return stdout_;
    }
    std::string output() {
        std::lock_guard<std::mutex> guard(lock_);
        std::string all;
        for (auto& l : lines_) all += l + "\n";
        return all;
    }
    // The exit status (as from waitpid) once the process ended within ms; -1000 when it did not.
    int waitExit(int ms) {
        if (pid_ <= 0) return status_;
        int status = 0;
        const bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, ms);
        if (!ended) return -1000;
        pid_ = -1;
        status_ = status;
        joinReader();
        return status;
    }
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            status_ = status;
            return false;
        }
        return true;
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = status;
            pid_ = -1;
        }
        joinReader();
    }

private:
    void joinReader() {
        if (reader_.joinable()) reader_.join();
        if (outReader_.joinable()) outReader_.join();
    }
    pid_t pid_ = -1;
    int status_ = 0;
    std::thread reader_, outReader_;
    std::string stdout_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

inline std::string uniqueLinkName(const char* what) {
    static int n = 0;
    return std::string("pw-test-") + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// The parent: the link, and one worker attached to it.
class ParentLink {
public:
    bool create(std::string* error) {
        name = uniqueLinkName("link");
        link.reset(ShareMEMBuffer::createBelow4G(name.c_str(), LinkRecordCount, LinkRecordSize, LinkRecordCount,
                                                 LinkRecordSize, LinkDataSize, inbox.callback(), error));
        return link != nullptr;
    }
    std::string baseText() const { return std::to_string(reinterpret_cast<uintptr_t>(link->baseAddress())); }
    std::vector<std::string> args() const { return {"-n", name, "-p", baseText()}; }
    // Sound goes to the null sink unless env names another.
    bool startWorker(WorkerProcess& w, std::map<std::string, std::string> env = {}) {
        env.emplace("NORIX_AUDIO_SINK", "null");
        return w.start(args(), env);
    }

    bool send(const PROCESS_MESSAGE& m) {
        // The worker drains the ring; a full ring is waited out, never overwritten.
        return waitFor([&] { return link->write(const_cast<PROCESS_MESSAGE*>(&m), int(sizeof m)) != 0; });
    }
    // Sends a record and returns the worker's answer of the same code and channel.
    bool ask(PROCESS_MESSAGE& m, int ms = 20000) {
        const int code = m.code, channel = m.channel;
        if (!send(m)) return false;
        Inbox::Entry e;
        if (!inbox.next(e, ms, [&](const PROCESS_MESSAGE& r) { return r.code == code && r.channel == channel; }))
            return false;
        m = e.m;
        return true;
    }
    int askResult(int channel, int code) {
        PROCESS_MESSAGE m = message(channel, code);
        if (!ask(m)) return -1000;
        return m.result;
    }
    // A copy of the record in the data area; its 32-bit address (0 when the area is full).
    uint32_t place(const MediaPackage& p) {
        unsigned got = 0;
        void* block = link->getMallckFreeObjcPtr()->malloc(p.size(), got);
        if (!block) return 0;
        std::memcpy(block, p.getBuffer(), p.size());
        return link->toAddress(block);
    }
    // Code 27 with a copy of the record; waits for room in the data area.
    bool input(int channel, const MediaPackage& p) {
        uint32_t address = 0;
        if (!waitFor([&] { return (address = place(p)) != 0; })) return false;
        PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_INPUTDATA);
        as<PointerPayload>(m).address = address;
        as<PointerPayload>(m).length = int32_t(p.size());
        return send(m);
    }
    // Code 22.
    bool play(int channel, uint32_t window, int streamMode, const std::string& decoderFolder) {
        PROCESS_MESSAGE m = message(channel, PROCESS_COMMAND_PLAY);
        auto& p = as<PlayPayload>(m);
        p.window = window;
        p.streamMode = streamMode;
        std::strncpy(p.decoderFolder, decoderFolder.c_str(), sizeof p.decoderFolder - 1);
        return send(m);
    }
    // Waits until every block the parent placed has been freed.
    bool drained(int ms = 20000) {
        return waitFor([&] { return link->bytesInUse() == 0; }, ms);
    }

    std::string name;
    Inbox inbox;
    std::unique_ptr<ShareMEMBuffer> link;
};

}  // namespace workertest
