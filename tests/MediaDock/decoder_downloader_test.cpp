/*
 * Runs DecoderDownloader against a local web server that can delay, stall, cut off or refuse a
 * transfer, and checks the reported result, the files on disk and the number of requests. Usually
 * serve() zips a component, hands it to the server and returns the platform's description of it,
 * download() starts from that description, and a DownloadRecorder collects what the downloader
 * reports. Downloaders of the same type and version elect one of them through a named mutex while
 * the others wait on a named semaphore. Some tests play the other side by holding that mutex,
 * others start a helper process. All sides must therefore use the same names and lock folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../Base/WaitFor.h"
#include "Base/NamedMutex.h"
#include "MediaDock/DecoderDownloader.h"
#include "MediaDock/ZipInstall.h"
#include "ZipMaker.h"
#include "testbed/WebServer.h"

// Passed to posix_spawn, so the helper process inherits this process's environment.
extern char** environ;

using namespace Ostrel::MediaDock;
using Ostrel::Kel::Protocol::QueryDecoderInfoResponse;
namespace fs = std::filesystem;

namespace {

typedef CmdResponse::ErrorInfo ErrorInfo;

// Collects status reports and lets a test wait for them.
class DownloadRecorder {
public:
    // Runs on a download's thread or, for a listener that joins an ended download, inside
    // download() itself, so the list is locked on every access.
    void onStatus(unsigned codec, const ErrorInfo& result) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_reports.push_back({codec, result});
        m_changed.notify_all();
    }
    // Returns true once at least n reports are in. A test that wants exactly n has to check the
    // size again after the downloader is idle or gone.
    bool waitFor(size_t n, int ms = 8000) {
        return testwait::waitFor(m_lock, m_changed, [&] { return m_reports.size() >= n; }, std::chrono::milliseconds(ms));
    }
    std::vector<std::pair<unsigned, ErrorInfo>> reports() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_reports;
    }
    // Callbacks made from the same recorder compare equal, so a test can remove a listener with a
    // newly made one.
    DecoderDownloader::StatusCallback callback() { return DecoderDownloader::StatusCallback(&DownloadRecorder::onStatus, this); }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<unsigned, ErrorInfo>> m_reports;
};

// The system semaphore behind a NamedSemaphore of a plain name (letters, digits, '.', '_', '-'),
// opened beside the downloader's own to read its count: a waiter takes each post in its wait
// between two looks at the archive and the election.
class SemaphoreCount {
public:
    // The name has to be built just as NamedSemaphore builds it: for user id 1000 and
    // "a_8.0_down.sem" it is "/norix-1000-a_8.0_down.sem". O_CREAT with a count of 0 lets either
    // side come first.
    explicit SemaphoreCount(const std::string& name) {
        const std::string sys = "/norix-" + std::to_string(unsigned(::getuid())) + "-" + name;
        m_sem = ::sem_open(sys.c_str(), O_CREAT, 0600, 0);
    }
    ~SemaphoreCount() {
        // Closes only this handle. The name stays until TearDown() unlinks it, because the
        // downloader may still be using it.
        if (m_sem != SEM_FAILED) ::sem_close(m_sem);
    }
    bool ok() const { return m_sem != SEM_FAILED; }
    bool post() { return ::sem_post(m_sem) == 0; }
    int value() {
        // Starts at -1 so that a failed read cannot pass for 0, which lookedAgain() takes as "the
        // post was taken".
        int v = -1;
        return ::sem_getvalue(m_sem, &v) == 0 ? v : -1;
    }

private:
    sem_t* m_sem = SEM_FAILED;
};

// True while the thread `tid` of this process sleeps in a futex wait (a lock or a condition).
bool sleepsInFutex(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::string stat, syscallLine;
    std::getline(std::ifstream(task + "/stat"), stat);
    std::getline(std::ifstream(task + "/syscall"), syscallLine);
    // The thread's name stands in parentheses and may itself hold spaces or parentheses, so the
    // search runs from the end. In "12 (a) b) S 1" the last ')' is followed by a space and then
    // the state, hence the offset of 2. If the thread is gone the line is empty and the answer is
    // false.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return false;
    // The line begins with the number of the system call. Comparing the space after it too keeps a
    // longer number with the same leading digits from matching.
    return syscallLine.compare(0, std::to_string(SYS_futex).size() + 1, std::to_string(SYS_futex) + " ") == 0;
}

// The user session's side of a decoder query: answers from a prepared reply.
class PreparedQuery : public DecoderQuery {
public:
    // Fills the reply whatever the answer is, and notes the code id so that a test can see how
    // often and for what it was asked.
    ErrorInfo queryDecoderInfo(uint32_t codeId, QueryDecoderInfoResponse& out) override {
        std::lock_guard<std::mutex> lock(m_lock);
        asked.push_back(codeId);
        out = reply;
        return answer;
    }
    std::mutex m_lock;
    QueryDecoderInfoResponse reply;
    ErrorInfo answer;
    std::vector<uint32_t> asked;
};

// Counts the fixtures of this process. With the process id it forms the type name: the third test
// of process 4711 uses "h264dec4711x2".
std::atomic<int> g_serial{0};

class DecoderDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(web.start());
        char tmpl[] = "/tmp/decoders-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        folder = root + "/decoders";
        // Lock files of the named mutexes stay inside this test's folder (the helper process
        // is given the same folder).
        lockDir = root + "/locks";
        Ostrel::Base::NamedMutex::setLockDirectory(lockDir);
        // Unique per test and process: named objects are machine-wide.
        type = "h264dec" + std::to_string(::getpid()) + "x" + std::to_string(g_serial++);
        // Short ticks and polls keep the tests quick. The stall and wait limits stay below the
        // recorder's 8000 ms, so a download that hangs or waits in vain still reports before the
        // test gives up.
        fastTiming.tickMs = 50;
        fastTiming.stallMs = 3000;
        fastTiming.waitMs = 6000;
        fastTiming.pollMs = 50;
        downloader.reset(new DecoderDownloader());
        downloader->setTiming(fastTiming);
        // Without a query object this first init has nobody to ask about installed components.
        ASSERT_TRUE(downloader->init(nullptr, folder, "127.0.0.1", static_cast<uint16_t>(web.port())).ok());
    }
    void TearDown() override {
        // The downloader goes first: its threads may still be using the web server, the lock
        // folder and the semaphores that are cleared away below.
        downloader.reset();
        web.stop();
        Ostrel::Base::NamedMutex::setLockDirectory(std::string());
        // Named semaphores outlive the process, so each version that serve() noted has its
        // semaphore removed by name.
        for (const auto& v : versions) Ostrel::Base::NamedSemaphore::unlink(type + "_" + v + "_down.sem");
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Serves `entries` as component `id` and returns the platform's description of it.
    QueryDecoderInfoResponse serve(unsigned id, const std::string& version, const std::vector<ziptest::Entry>& entries,
                                   const std::string& sha1Override = std::string()) {
        // Noted for TearDown(), which unlinks one semaphore per version.
        versions.push_back(version);
        const std::string zip = ziptest::makeZip(root, entries);
        EXPECT_FALSE(zip.empty());
        web.setComponent(id, zip);
        // sha1Hex() works on a file, so the archive is written out just to be hashed and is
        // removed again before the return.
        const std::string path = root + "/digest.bin";
        std::ofstream(path, std::ios::binary).write(zip.data(), static_cast<long>(zip.size()));
        QueryDecoderInfoResponse r;
        auto* info = r.add_infos();
        info->set_id(id);
        info->set_name("decoder");
        info->set_decodetype(type);
        info->set_decodeversion(version);
        info->set_version("1");
        // An override describes the component with a digest its archive does not have.
        info->set_sha1(sha1Override.empty() ? ZipInstall::sha1Hex(path) : sha1Override);
        info->set_enable(true);
        info->set_path("");
        fs::remove(path);
        return r;
    }
    // For version "1.2.0" this is <root>/decoders/<type>/1.2.0. The staging folder stands beside
    // it with ".part" added.
    std::string componentFolder(const std::string& version) { return folder + "/" + type + "/" + version; }
    // Runs one download to its end: *report is its one status report, and the downloader is
    // idle again on return.
    void downloadToEnd(const QueryDecoderInfoResponse& infos, ErrorInfo* report) {
        DownloadRecorder rec;
        PreparedQuery user;
        ASSERT_TRUE(downloader->download(&user, rec.callback(), 1, infos).ok());
        ASSERT_TRUE(rec.waitFor(1));
        *report = rec.reports()[0].second;
        // The report comes before the timer drops the download. Without this wait the next
        // download() of the same version could join the ended one and get its stored result
        // instead of starting a transfer. It also keeps rec and user alive until the download has
        // left the list.
        ASSERT_TRUE(waitUntil([&] { return downloader->downloadCount() == 0; }));
    }
    // Polls every 10 ms, for conditions that have no condition variable to wait on.
    bool waitUntil(const std::function<bool()>& done, int ms = 8000) {
        return testwait::waitFor(done, std::chrono::milliseconds(ms), std::chrono::milliseconds(10));
    }
    // Posts the semaphore of `version` and waits until a waiter of this process took the post:
    // it has then looked for the archive and the election at least once since its start.
    bool lookedAgain(const std::string& version) {
        SemaphoreCount sem(type + "_" + version + "_down.sem");
        // The post raises the count to 1 and a waiter brings it back to 0. With no waiter it stays
        // at 1 and the result is false after 8 seconds.
        return sem.ok() && sem.post() && waitUntil([&] { return sem.value() == 0; });
    }

    testbed::WebServer web;
    std::unique_ptr<DecoderDownloader> downloader;
    DecoderDownloader::Timing fastTiming;
    std::string root, folder, type, lockDir;
    std::vector<std::string> versions;
};

// Holds a folder entry and a nested file besides plain files, so an install has to create folders
// as well.
const std::vector<ziptest::Entry> kGoodComponent = {
    {"libh264dec.so", std::string(40000, 'E')}, {"plugin.xml", "<decoder/>"}, {"res/", ""}, {"res/tables/q.bin", "qq"}};

}  // namespace

TEST_F(DecoderDownloaderTest, GoodComponentIsInstalledWholeAndReportedOnce) {
    // The download goes straight to the platform's web server, also when the environment
    // names a proxy (one that would refuse every connection).
    struct Case {
        unsigned id;
        const char* version;
        bool proxyInEnvironment;
    } cases[] = {{11, "1.2.0", false}, {12, "1.3.0", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proxyInEnvironment ? "proxy in the environment" : "no proxy");
        auto infos = serve(c.id, c.version, kGoodComponent);
        // Set before the download's thread starts.
        std::optional<testbed::BogusProxyEnvironment> proxy;
        if (c.proxyInEnvironment) proxy.emplace();
        DownloadRecorder rec;
        PreparedQuery user;
        ASSERT_TRUE(downloader->download(&user, rec.callback(), 27, infos).ok());
        ASSERT_TRUE(rec.waitFor(1));
        auto reports = rec.reports();
        ASSERT_EQ(reports.size(), 1u);
        // The codec number given to download() comes back unchanged with the report.
        EXPECT_EQ(reports[0].first, 27u);
        EXPECT_EQ(reports[0].second.code, 0u) << reports[0].second.text;

        const std::string f = componentFolder(c.version);
        EXPECT_EQ(ziptest::readFile(f + "/libh264dec.so"), std::string(40000, 'E'));
        EXPECT_EQ(ziptest::readFile(f + "/res/tables/q.bin"), "qq");
        // The archive stays beside the unpacked files under the version's name. Waiting
        // downloaders and the first init's scan recognize an installed component by it.
        EXPECT_TRUE(fs::exists(f + "/" + c.version + ".zip"));
        // Neither the archive's temporary name nor the staging folder may outlast a finished
        // install.
        EXPECT_FALSE(fs::exists(f + "/deocder.zip.tmp"));
        EXPECT_FALSE(fs::exists(f + ".part"));
        EXPECT_EQ(web.componentRequests(c.id), 1u);
        auto headers = web.lastHeaders();
        EXPECT_EQ(headers.find("User-Agent")->second, "KELSDK");
        // The timer drops the ended download; nothing reports twice, neither then nor when the
        // downloader goes (its destructor waits for its timer and the downloads' threads).
        EXPECT_TRUE(waitUntil([&] { return downloader->downloadCount() == 0; }));
        downloader.reset(new DecoderDownloader());
        downloader->setTiming(fastTiming);
        ASSERT_TRUE(downloader->init(nullptr, folder, "127.0.0.1", static_cast<uint16_t>(web.port())).ok());
        EXPECT_EQ(rec.reports().size(), 1u);
    }
}

TEST_F(DecoderDownloaderTest, BadDownloadsInstallNothing) {
    struct Case {
        const char* what;
        std::vector<ziptest::Entry> entries;
        bool wrongSha;
        int status;
        int32_t code;
        std::string text;
    } cases[] = {
        {"wrong SHA-1", kGoodComponent, true, 200, -302, "下载文件校验失败"},
        {"parent entry", {{"ok.so", "x"}, {"../escape.txt", "x"}}, false, 200, -302, "解压下载文件失败"},
        {"deep parent entry", {{"a/../../../escape.txt", "x"}}, false, 200, -302, "解压下载文件失败"},
        {"absolute entry", {{"/tmp/escape-abs.txt", "x"}}, false, 200, -302, "解压下载文件失败"},
        {"symlink entry", {{"ok.so", "x"}, {"evil", "/etc", true}}, false, 200, -302, "解压下载文件失败"},
        {"zip bomb", {{"ok.so", "x"}, {"zeros.bin", std::string(24 * 1024 * 1024, '\0')}}, false, 200, -302,
         "解压下载文件失败"},
        {"status 404", kGoodComponent, false, 404, -1, "请求下载录像文件失败"},
        {"status 500", kGoodComponent, false, 500, -1, "请求下载录像文件失败"},
    };
    unsigned id = 100;
    for (const auto& c : cases) {
        // Each case has its own version and id, so what one case leaves or installs cannot affect
        // the folder checks of the next.
        const std::string version = "2.0." + std::to_string(id);
        // Forty hex digits have the right form for a SHA-1, so it is the comparison that fails and
        // not the format.
        auto infos = serve(id, version, c.entries, c.wrongSha ? std::string(40, 'a') : std::string());
        testbed::WebServer::Faults f;
        // For the archive cases the status is 200, which leaves the transfer itself intact: the
        // refusal has to come from the digest check or the unpacking.
        f.status = c.status;
        f.times = 1;
        web.setFaults(f);
        DownloadRecorder rec;
        PreparedQuery user;
        ASSERT_TRUE(downloader->download(&user, rec.callback(), 1, infos).ok()) << c.what;
        ASSERT_TRUE(rec.waitFor(1)) << c.what;
        auto r = rec.reports()[0].second;
        EXPECT_EQ(r.signedCode(), c.code) << c.what;
        EXPECT_EQ(r.text, c.text) << c.what;
        EXPECT_FALSE(fs::exists(componentFolder(version))) << c.what;
        // Nothing of the failed install is left behind, staging folder included.
        EXPECT_FALSE(fs::exists(componentFolder(version) + ".part")) << c.what;
        // Unpacking happens in <type>/<version>.part, so "../escape.txt" would land in the type's
        // folder. For "a/../../../escape.txt" the first ".." undoes "a", the second leaves the
        // staging folder and the third leaves the type's folder, which ends in the decoder folder
        // checked next.
        EXPECT_FALSE(fs::exists(folder + "/" + type + "/escape.txt")) << c.what;
        EXPECT_FALSE(fs::exists(folder + "/escape.txt")) << c.what;
        ++id;
    }
    // Checked once after all cases, since the absolute entry names one fixed place outside the
    // test's folder.
    EXPECT_FALSE(fs::exists("/tmp/escape-abs.txt"));
}

TEST_F(DecoderDownloaderTest, ServerFaultsMapToTheirResults) {
    // All blocks use this one component, so each download starts from what the one before left
    // behind.
    auto infos = serve(21, "3.0", kGoodComponent);
    {
        // Connected, then silent.
        testbed::WebServer::Faults f;
        f.stallAfterBytes = 100;
        f.stallMs = 30000;
        f.times = 1;
        web.setFaults(f);
        DecoderDownloader::Timing t = fastTiming;
        // The server stays silent for 30 s while the client gives up after 300 ms, so the report
        // must come from the client's own limit. This timing stays set for the blocks below.
        t.stallMs = 300;
        downloader->setTiming(t);
        ErrorInfo report;
        ASSERT_NO_FATAL_FAILURE(downloadToEnd(infos, &report));
        EXPECT_EQ(report.signedCode(), -210);
        EXPECT_EQ(report.text, "接收下载数据失败");
    }
    {
        // Link dropped in the middle of the body.
        testbed::WebServer::Faults f;
        // A closed link ends in the same code as a silent one, though here no limit has to run
        // out.
        f.dropAfterBytes = 100;
        f.times = 1;
        web.setFaults(f);
        ErrorInfo report;
        ASSERT_NO_FATAL_FAILURE(downloadToEnd(infos, &report));
        EXPECT_EQ(report.signedCode(), -210);
    }
    {
        // Chunks split small and a plain (Content-Length) body both install.
        for (bool chunked : {true, false}) {
            testbed::WebServer::Faults f;
            f.chunked = chunked;
            f.splitBytes = 777;
            f.times = 1;
            web.setFaults(f);
            ErrorInfo report;
            ASSERT_NO_FATAL_FAILURE(downloadToEnd(infos, &report));
            EXPECT_EQ(report.code, 0u) << report.text;
            EXPECT_TRUE(fs::exists(componentFolder("3.0") + "/3.0.zip"));
        }
    }
    {
        // Nobody listens.
        const int port = web.port();
        web.stop();
        DownloadRecorder rec;
        PreparedQuery user;
        ASSERT_TRUE(downloader->init(nullptr, folder, "127.0.0.1", static_cast<uint16_t>(port)).ok());
        ASSERT_TRUE(downloader->download(&user, rec.callback(), 1, infos).ok());
        ASSERT_TRUE(rec.waitFor(1));
        EXPECT_EQ(rec.reports()[0].second.signedCode(), -210);
        EXPECT_EQ(rec.reports()[0].second.text, "连接HTTP服务失败");
        // The old installation was moved aside for the new download.
        EXPECT_FALSE(fs::exists(componentFolder("3.0")));
    }
}

TEST_F(DecoderDownloaderTest, ListenersShareOneTransferAndAreToldOnce) {
    DecoderDownloader::Timing t = fastTiming;
    t.tickMs = 60000;  // keep the ended download listed for the late listener
    downloader->setTiming(t);
    auto infos = serve(31, "4.1", kGoodComponent);
    testbed::WebServer::Faults f;
    // Keeps the transfer running long enough for the next calls to join it.
    f.delayMs = 300;
    f.times = 1;
    web.setFaults(f);
    DownloadRecorder a, b, late;
    PreparedQuery userA, userB;
    auto cbA = a.callback();
    ASSERT_TRUE(downloader->download(&userA, cbA, 5, infos).ok());
    // If this call added a second entry, recorder a would get two reports, and the final count of
    // 1 would fail.
    ASSERT_TRUE(downloader->download(&userA, cbA, 5, infos).ok());  // same user and callback: listed once
    ASSERT_TRUE(downloader->download(&userB, b.callback(), 6, infos).ok());
    ASSERT_TRUE(a.waitFor(1));
    ASSERT_TRUE(b.waitFor(1));
    // The listeners share the transfer but each gets back its own codec number.
    EXPECT_EQ(a.reports()[0].first, 5u);
    EXPECT_EQ(b.reports()[0].first, 6u);
    EXPECT_EQ(a.reports()[0].second.code, 0u);
    EXPECT_EQ(b.reports()[0].second.code, 0u);
    EXPECT_EQ(web.componentRequests(31), 1u);

    // Ended but not dropped yet: a new listener hears the stored result at once.
    EXPECT_EQ(downloader->downloadCount(), 1u);
    ASSERT_TRUE(downloader->download(&userB, late.callback(), 9, infos).ok());
    // Checked without a wait: the stored result was delivered before download() returned.
    ASSERT_EQ(late.reports().size(), 1u);
    EXPECT_EQ(late.reports()[0].first, 9u);
    EXPECT_EQ(late.reports()[0].second.code, 0u);
    EXPECT_EQ(web.componentRequests(31), 1u);

    // Once the downloader is gone no call can come any more: each listener was told once.
    downloader.reset();
    EXPECT_EQ(a.reports().size(), 1u);
    EXPECT_EQ(b.reports().size(), 1u);
    EXPECT_EQ(late.reports().size(), 1u);
}

TEST_F(DecoderDownloaderTest, RemovedListenersAreNotCalled) {
    auto infos = serve(41, "5.0", kGoodComponent);
    testbed::WebServer::Faults f;
    // The server holds back its answer so that both removals happen before there is a result to
    // report.
    f.delayMs = 400;
    f.times = 1;
    web.setFaults(f);
    DownloadRecorder removed, removedUser, kept;
    PreparedQuery userA, userB;
    ASSERT_TRUE(downloader->download(&userA, removed.callback(), 1, infos).ok());
    ASSERT_TRUE(downloader->download(&userB, removedUser.callback(), 1, infos).ok());
    // userA now has two listeners and removeListener() may drop only one of them. removeUser()
    // drops what userB registered without naming a callback.
    ASSERT_TRUE(downloader->download(&userA, kept.callback(), 1, infos).ok());
    downloader->removeListener(&userA, removed.callback());  // an equal delegate removes it
    downloader->removeUser(&userB);
    // The kept listener proves that the result was given out, so the silence of the other two
    // means they were removed and not just early.
    ASSERT_TRUE(kept.waitFor(1));
    // Once the downloader is gone no call can come any more.
    downloader.reset();
    EXPECT_EQ(kept.reports().size(), 1u);
    EXPECT_TRUE(removed.reports().empty());
    EXPECT_TRUE(removedUser.reports().empty());
}

TEST_F(DecoderDownloaderTest, RemovingAListenerWaitsForItsRunningCall) {
    auto infos = serve(42, "5.1", kGoodComponent);
    std::mutex m;
    std::condition_variable cv;
    // All three flags are guarded by m: inside says the callback runs, release lets it go on,
    // finished says it got past its wait.
    bool inside = false, release = false, finished = false;
    // The callback needs an object and a member function. The body is assigned afterwards because
    // it captures the locals of this test.
    struct Blocking {
        std::function<void()> body;
        void on(unsigned, const ErrorInfo&) { body(); }
    } blocking;
    blocking.body = [&] {
        std::unique_lock<std::mutex> lock(m);
        inside = true;
        cv.notify_all();
        // Waiting gives up m, so the test can take it to read inside and to set release while the
        // callback is held here.
        cv.wait(lock, [&] { return release; });
        finished = true;
    };
    DecoderDownloader::StatusCallback cb(&Blocking::on, &blocking);
    // Whatever happens below, the blocked callback is let go before the downloader is torn down.
    struct Release {
        std::function<void()> run;
        // Also runs when an ASSERT leaves the test early. Otherwise TearDown() would wait in the
        // downloader's destructor for a callback that nobody releases.
        ~Release() { run(); }
    } releaseAtEnd{[&] {
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
    }};
    PreparedQuery user;
    ASSERT_TRUE(downloader->download(&user, cb, 1, infos).ok());
    {
        std::unique_lock<std::mutex> lock(m);
        // From here on a report is being delivered, so the removal below meets a running call.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(8), [&] { return inside; }));
    }
    std::atomic<bool> removedReturned{false};
    std::atomic<pid_t> removerTid{0};
    std::thread remover([&] {
        // The kernel's thread id is needed, as that is the name of the thread's folder under
        // /proc/self/task.
        removerTid = pid_t(::syscall(SYS_gettid));
        downloader->removeListener(&user, cb);
        removedReturned = true;
    });
    // The remover either returns (wrong: the call is still running) or goes to sleep waiting.
    ASSERT_TRUE(waitUntil([&] { return removedReturned.load() || (removerTid.load() != 0 && sleepsInFutex(removerTid.load())); }));
    EXPECT_FALSE(removedReturned.load());  // still inside the callback
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    // Returns only after removeListener() has; the callback must then have set finished.
    remover.join();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_TRUE(finished);
}

TEST_F(DecoderDownloaderTest, UnsafeNamesAndHostsAreRefused) {
    PreparedQuery user;
    DownloadRecorder rec;
    // The first init's scan clears folders with such endings away, so a component of that name
    // could be taken for leftovers.
    for (const char* badVersion : {"1.0_del", "1.0.part"}) {  // the tree's own waste and staging names
        QueryDecoderInfoResponse infos;
        auto* info = infos.add_infos();
        info->set_id(1);
        info->set_decodetype(type);
        info->set_decodeversion(badVersion);
        info->set_sha1("00");
        EXPECT_EQ(downloader->download(&user, rec.callback(), 1, infos).signedCode(), -301) << badVersion;
    }
    // Each bad name is tried once as the type with a good version and once as the version with a
    // good type, so a check of only one of the two would show.
    for (const char* badType : {"..", "../etc", "a/b", "", "x y"}) {
        QueryDecoderInfoResponse infos;
        auto* info = infos.add_infos();
        info->set_id(1);
        info->set_decodetype(badType);
        info->set_decodeversion("1.0");
        info->set_sha1("00");
        EXPECT_EQ(downloader->download(&user, rec.callback(), 1, infos).signedCode(), -301) << badType;
        info->set_decodetype(type);
        info->set_decodeversion(badType);
        EXPECT_EQ(downloader->download(&user, rec.callback(), 1, infos).signedCode(), -301) << badType;
    }
    // A refusal is told by the return value alone: no download is listed and no listener is
    // called.
    EXPECT_EQ(downloader->downloadCount(), 0u);
    EXPECT_FALSE(fs::exists(root + "/etc"));
    EXPECT_TRUE(rec.reports().empty());

    // Put into a request as they are, these would add a path, an extra header line, a user part or
    // a second port.
    for (const char* badHost : {"a/b", "h\r\nX: y", "user@h", "h:1"}) {
        EXPECT_EQ(downloader->init(nullptr, folder, badHost, 80).signedCode(), -104) << badHost;
    }
    // No host at all: nothing is fetched.
    ASSERT_TRUE(downloader->init(nullptr, folder, "", 0).ok());
    auto infos = serve(51, "6.0", kGoodComponent);
    // An empty host passes init() but fails here, with the same code that a malformed host gets
    // from init().
    EXPECT_EQ(downloader->download(&user, rec.callback(), 1, infos).signedCode(), -104);
}

TEST_F(DecoderDownloaderTest, QueryFailuresAndUnknownCodecs) {
    PreparedQuery user;
    DownloadRecorder rec;
    // The query's own code and text have to come back unchanged, with no download started.
    user.answer = ErrorInfo(static_cast<uint32_t>(-603), "未接收到回复包，通讯超时");
    auto r = downloader->queryAndDownload(&user, rec.callback(), 96);
    EXPECT_EQ(r.signedCode(), -603);
    EXPECT_EQ(r.text, "未接收到回复包，通讯超时");
    ASSERT_EQ(user.asked.size(), 1u);
    // The codec number is what the platform is asked for.
    EXPECT_EQ(user.asked[0], 96u);

    // The query now succeeds but its reply lists no component, which is a failure with a code of
    // its own.
    user.answer = ErrorInfo(0);
    r = downloader->queryAndDownload(&user, rec.callback(), 96);
    EXPECT_EQ(r.signedCode(), -202);
    EXPECT_EQ(r.text, "未找对对应的解码器");

    user.reply = serve(61, "7.0", kGoodComponent);
    r = downloader->queryAndDownload(&user, rec.callback(), 96);
    ASSERT_TRUE(r.ok()) << r.text;
    ASSERT_TRUE(rec.waitFor(1));
    EXPECT_EQ(rec.reports()[0].second.code, 0u);
    // Without a query object there is nobody to ask, so the call fails before any download.
    EXPECT_EQ(downloader->queryAndDownload(nullptr, rec.callback(), 96).signedCode(), -103);
}

TEST_F(DecoderDownloaderTest, FirstInitTidiesTheDecoderFolder) {
    // Installed components: 1.0 matches the platform, 2.0 does not, 9.0 of another type is unknown.
    auto write = [](const std::string& path, const std::string& data) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << data;
    };
    const std::string fresh = root + "/fresh";
    // These archives are plain text: the scan compares only the file's digest, so they need not be
    // real zips.
    write(fresh + "/" + type + "/1.0/1.0.zip", "archive one");
    write(fresh + "/" + type + "/1.0/lib.so", "x");
    write(fresh + "/" + type + "/2.0/2.0.zip", "archive two, changed since");
    write(fresh + "/" + type + "/3.0_abc_del/old.so", "waste");
    write(fresh + "/" + type + "/4.0.part/deocder.zip.tmp", "abandoned staging");
    write(fresh + "/other" + type + "/9.0/9.0.zip", "unknown to the platform");
    write(fresh + "/other" + type + "/7.part/7.part.zip", "installed, not a staging folder");

    PreparedQuery user;
    auto* one = user.reply.add_infos();
    one->set_id(1);
    one->set_decodetype(type);
    one->set_decodeversion("1.0");
    // Computed from the file as written, so 1.0 matches the platform's entry and stays.
    one->set_sha1(ZipInstall::sha1Hex(fresh + "/" + type + "/1.0/1.0.zip"));
    auto* two = user.reply.add_infos();
    two->set_id(2);
    two->set_decodetype(type);
    two->set_decodeversion("2.0");
    // A digest that the archive of 2.0 cannot match, which makes the scan remove that version.
    two->set_sha1(std::string(40, 'b'));

    // A downloader of its own, because the scan belongs to the first init and the fixture's
    // downloader has already had one.
    DecoderDownloader tidy;
    ASSERT_TRUE(tidy.init(&user, fresh, "127.0.0.1", 80).ok());
    ASSERT_EQ(user.asked.size(), 1u);
    // The scan asks with code id 0, where queryAndDownload() passes a codec's number.
    EXPECT_EQ(user.asked[0], 0u);
    EXPECT_TRUE(fs::exists(fresh + "/" + type + "/1.0/lib.so"));
    EXPECT_FALSE(fs::exists(fresh + "/" + type + "/2.0"));
    EXPECT_FALSE(fs::exists(fresh + "/" + type + "/3.0_abc_del"));
    EXPECT_FALSE(fs::exists(fresh + "/" + type + "/4.0.part"));
    // The platform's reply does not mention this component. That alone is no reason to delete it;
    // only a digest that differs is.
    EXPECT_TRUE(fs::exists(fresh + "/other" + type + "/9.0/9.0.zip"));
    // The folder ends in ".part" like a staging folder, but it holds an archive named after
    // itself, which marks it as installed. 4.0.part above has only the temporary file and goes.
    EXPECT_TRUE(fs::exists(fresh + "/other" + type + "/7.part/7.part.zip"));

    // A second init only stores the new settings.
    write(fresh + "/" + type + "/5.0_x_del/old.so", "waste");
    ASSERT_TRUE(tidy.init(&user, fresh, "127.0.0.1", 81).ok());
    EXPECT_TRUE(fs::exists(fresh + "/" + type + "/5.0_x_del"));
    // The count is still 1: the second init did not ask the platform again, and the new waste
    // folder is still there.
    EXPECT_EQ(user.asked.size(), 1u);
}

TEST_F(DecoderDownloaderTest, StagingOfARunningDownloadSurvivesAnotherProcessesScan) {
    const std::string fresh = root + "/busy";
    fs::create_directories(fresh + "/" + type + "/4.0.part");
    // Has to be the name the downloader forms from type and version; with another name the scan
    // would find the election free and clear the folder.
    Ostrel::Base::NamedMutex election(type + "_4.0_down.mutex");  // someone downloads 4.0
    ASSERT_TRUE(election.tryEnter());
    // Within one process the held election reads as taken, as it does for another process.
    DecoderDownloader tidy;
    ASSERT_TRUE(tidy.init(nullptr, fresh, "127.0.0.1", 80).ok());
    // The folder is empty and looks abandoned; only the held election tells that it is in use.
    EXPECT_TRUE(fs::exists(fresh + "/" + type + "/4.0.part"));
}

TEST_F(DecoderDownloaderTest, WaiterSeesTheArchiveTimesOutOrTakesOver) {
    // Another downloader holds the election: this process waits.
    auto infos = serve(71, "8.0", kGoodComponent);
    // Held through the first two blocks and dropped in the third, hence the pointer.
    auto election = std::make_unique<Ostrel::Base::NamedMutex>(type + "_8.0_down.mutex");
    ASSERT_TRUE(election->tryEnter());
    {
        DownloadRecorder rec;
        PreparedQuery user;
        ASSERT_TRUE(downloader->download(&user, rec.callback(), 1, infos).ok());
        // The waiter takes a post between two looks: once it has taken one it has looked.
        ASSERT_TRUE(lookedAgain("8.0"));
        EXPECT_TRUE(rec.reports().empty());
        fs::create_directories(componentFolder("8.0"));
        // The waiter goes by the presence of <version>.zip and does not check its content: this
        // text is no zip, yet the result is success without a request.
        std::ofstream(componentFolder("8.0") + "/8.0.zip") << "installed by the other";
        ASSERT_TRUE(rec.waitFor(1));
        EXPECT_EQ(rec.reports()[0].second.code, 0u);
        EXPECT_EQ(web.componentRequests(71), 0u);
        // The ended download has to leave the list first, or the next block would be given its
        // stored success instead of waiting anew. Removing the folder then hides the archive from
        // the next waiter.
        ASSERT_TRUE(waitUntil([&] { return downloader->downloadCount() == 0; }));
        fs::remove_all(componentFolder("8.0"));
    }
    {
        DecoderDownloader::Timing t = fastTiming;
        // The election is still held and no archive will appear, so only this limit can end the
        // wait.
        t.waitMs = 300;
        downloader->setTiming(t);
        ErrorInfo report;
        ASSERT_NO_FATAL_FAILURE(downloadToEnd(infos, &report));
        EXPECT_EQ(report.signedCode(), -210);
        EXPECT_EQ(report.text, "解码器下载超时");
        downloader->setTiming(fastTiming);
    }
    {
        DownloadRecorder rec;
        PreparedQuery user;
        ASSERT_TRUE(downloader->download(&user, rec.callback(), 1, infos).ok());
        ASSERT_TRUE(lookedAgain("8.0"));
        EXPECT_TRUE(rec.reports().empty());
        // Frees the election, and the waiter wins it at one of its next looks.
        election.reset();  // the other downloader went away without installing
        ASSERT_TRUE(rec.waitFor(1));
        EXPECT_EQ(rec.reports()[0].second.code, 0u) << rec.reports()[0].second.text;
        // The single request of the whole test: neither the success nor the timeout above reached
        // the server.
        EXPECT_EQ(web.componentRequests(71), 1u);
        EXPECT_TRUE(fs::exists(componentFolder("8.0") + "/libh264dec.so"));
    }
}

namespace {

pid_t spawnHelper(const std::vector<std::string>& args) {
    // The entries point into exe and copy, so both must live and stay unchanged until posix_spawn
    // returns. The array has to end with a null pointer.
    std::vector<char*> argv;
    std::string exe = MEDIADOCK_DOWNLOAD_HELPER;
    argv.push_back(&exe[0]);
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number directly, so any value but 0 means no child was started.
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// Waits for the child; its exit code, or -1 when it did not end in time (then it is killed).
int waitHelper(pid_t pid, int ms) {
    // With WNOHANG waitpid gives 0 while the child runs and its id once it has ended, which also
    // reaps it. A child ended by a signal has no exit code and yields -1, like one that ran out of
    // time.
    int status = 0;
    if (testwait::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::milliseconds(ms),
                          std::chrono::milliseconds(10)))
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

}  // namespace

TEST_F(DecoderDownloaderTest, TwoProcessesAskAtOnceAndOnlyOneDownloads) {
    auto infos = serve(81, "9.1", kGoodComponent);
    testbed::WebServer::Faults f;
    f.delayMs = 500;  // the other process is still downloading when this one asks
    f.times = 1;
    web.setFaults(f);
    const auto& info = infos.infos(0);
    // The helper needs the same folder, type, version and lock folder as this process; otherwise
    // the two would not meet at the same election.
    pid_t helper = spawnHelper({folder, "127.0.0.1", std::to_string(web.port()), "81", type, "9.1", info.sha1(), lockDir});
    ASSERT_GT(helper, 0);
    // The first request shows that the helper has won the election, so this process is sure to
    // come second.
    ASSERT_TRUE(web.waitForRequests(1, 8000));

    DownloadRecorder rec;
    PreparedQuery user;
    ASSERT_TRUE(downloader->download(&user, rec.callback(), 1, infos).ok());
    ASSERT_TRUE(rec.waitFor(1));
    EXPECT_EQ(rec.reports()[0].second.code, 0u) << rec.reports()[0].second.text;
    EXPECT_EQ(waitHelper(helper, 8000), 0);
    // The one request is the helper's, so the success reported here came from waiting.
    EXPECT_EQ(web.componentRequests(81), 1u);
    EXPECT_TRUE(fs::exists(componentFolder("9.1") + "/plugin.xml"));
}

TEST_F(DecoderDownloaderTest, AKilledDownloaderLetsTheWaiterTakeOver) {
    auto infos = serve(82, "9.2", kGoodComponent);
    testbed::WebServer::Faults f;
    f.stallAfterBytes = 100;  // the first download hangs midway
    f.stallMs = 30000;
    // Only the helper's request is hit; the one made after the takeover is served whole.
    f.times = 1;
    web.setFaults(f);
    const auto& info = infos.infos(0);
    pid_t helper = spawnHelper({folder, "127.0.0.1", std::to_string(web.port()), "82", type, "9.2", info.sha1(), lockDir});
    ASSERT_GT(helper, 0);
    ASSERT_TRUE(web.waitForRequests(1, 8000));

    DownloadRecorder rec;
    PreparedQuery user;
    ASSERT_TRUE(downloader->download(&user, rec.callback(), 1, infos).ok());
    // Shows that this process is already waiting before the helper is killed, so the takeover
    // starts from a real wait.
    ASSERT_TRUE(lookedAgain("9.2"));
    EXPECT_TRUE(rec.reports().empty());  // waiting for the other process
    // SIGKILL leaves the helper no chance to tidy up: its staging folder remains and no semaphore
    // is posted. The waiter has to notice the free election by itself.
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    int status = 0;
    ::waitpid(helper, &status, 0);

    ASSERT_TRUE(rec.waitFor(1));
    EXPECT_EQ(rec.reports()[0].second.code, 0u) << rec.reports()[0].second.text;
    // One request from the killed helper and one from the takeover.
    EXPECT_EQ(web.componentRequests(82), 2u);
    EXPECT_TRUE(fs::exists(componentFolder("9.2") + "/9.2.zip"));
    // What the dead helper left in staging must not survive the new install.
    EXPECT_FALSE(fs::exists(componentFolder("9.2") + ".part"));
}

TEST_F(DecoderDownloaderTest, AnUnusableDecoderFolderFailsAtOnce) {
    // A file stands where the decoder folder should be.
    fs::create_directories(root);
    // A plain file under this name makes it impossible to create folders below it.
    std::ofstream(root + "/blocked") << "not a folder";
    // init() accepts the path; the trouble shows only when a download needs the folder.
    ASSERT_TRUE(downloader->init(nullptr, root + "/blocked", "127.0.0.1", static_cast<uint16_t>(web.port())).ok());
    auto infos = serve(91, "10.0", kGoodComponent);
    DownloadRecorder rec;
    PreparedQuery user;
    ErrorInfo r = downloader->download(&user, rec.callback(), 1, infos);
    // Returned by the call itself, so no listener is told and nothing is listed. The code is the
    // one for a bad archive too; the text tells the two apart.
    EXPECT_EQ(r.signedCode(), -302);
    EXPECT_EQ(r.text, "访问本地保存目录失败");
    EXPECT_EQ(downloader->downloadCount(), 0u);
    // Once the downloader is gone no call can come any more.
    downloader.reset();
    EXPECT_TRUE(rec.reports().empty());
    // The folder is tried before the transfer, so the server is not asked for a file that could
    // not be stored.
    EXPECT_EQ(web.componentRequests(91), 0u);
}
