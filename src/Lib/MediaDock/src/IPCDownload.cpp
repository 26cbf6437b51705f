#include "IPCDownload.h"

#include <random>

#include "Base/File.h"
#include "Base/Log.h"
#include "Base/Time.h"
#include "MediaDock/HttpClient.h"
#include "MediaDock/ZipInstall.h"

namespace Ostrel {
namespace MediaDock {

namespace {

typedef CmdResponse::ErrorInfo ErrorInfo;

uint64_t nowMs() { return Base::Time::getCurrentMilliSecond(); }

// Largest archive accepted from the web server; the unpacked size has the same cap.
constexpr uint64_t kMaxArchiveBytes = 1024ull * 1024 * 1024;

// Moves `folder` aside under a waste name and removes it; what cannot be removed now is
// removed by the next first-time scan.
void moveAside(const std::string& folder) {
    if (!Base::File::exists(folder.c_str())) return;
    const std::string waste = folder + "_" + newGuidText() + "_del";
    if (Base::File::rename(folder.c_str(), waste.c_str())) {
        Base::File::removeDirectory(waste.c_str());
    } else {
        Base::File::removeDirectory(folder.c_str());
    }
}

ErrorInfo transferFailure(const HttpClient::Result& r) {
    switch (r.error) {
    case HttpClient::Error::Connect:
        return downloadError(-210, "连接HTTP服务失败");
    case HttpClient::Error::Stalled:
    case HttpClient::Error::Timeout:
        return downloadError(-210, "接收下载数据失败");
    case HttpClient::Error::Disconnected:
        return downloadError(-210);
    case HttpClient::Error::HttpStatus:
        return downloadError(-1, "请求下载录像文件失败");
    case HttpClient::Error::File:
        return downloadError(-302, "访问本地保存目录失败");
    case HttpClient::Error::BadRequest:
        return downloadError(-104);
    case HttpClient::Error::TooLarge:
        return downloadError(-1, "分析下载数据失败");
    default:
        return downloadError(-1, "请求下载录像文件接收数据失败");
    }
}

}  // namespace

const char* const kTempArchiveName = "deocder.zip.tmp";

std::string archiveName(const ComponentInfo& info) { return info.version + ".zip"; }

std::string stagingFolder(const std::string& componentFolder) { return componentFolder + ".part"; }

std::string newGuidText() {
    static thread_local std::mt19937_64 gen(std::random_device{}() ^ (nowMs() << 20));
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (int half = 0; half < 2; ++half) {
        uint64_t v = gen();
        for (int i = 0; i < 16; ++i) {
            out.push_back(hex[v & 15]);
            v >>= 4;
        }
    }
    return out;
}

ErrorInfo fetchAndInstall(const ComponentInfo& info, const std::string& folder,
                          const DownloadSettings& settings, const std::atomic<bool>& cancel) {
    const std::string url = HttpClient::makeUrl(settings.host, settings.port,
                                                "/Component/DownLoadDecodeComponent/" + std::to_string(info.id));
    if (url.empty()) return downloadError(-104);

    // The old content goes first, so that nobody takes it for the new one.
    moveAside(folder);
    const std::string staging = stagingFolder(folder);
    Base::File::removeDirectory(staging.c_str());
    if (!Base::File::makeDirectory(staging.c_str())) return downloadError(-302, "访问本地保存目录失败");
    // Whatever fails from here on, the staging folder (a partial archive, part of its files)
    // goes with it; on success it has become the component folder.
    struct StagingGuard {
        const std::string& path;
        ~StagingGuard() {
            if (Base::File::exists(path.c_str())) Base::File::removeDirectory(path.c_str());
        }
    } stagingGuard{staging};
    const std::string temp = staging + "/" + kTempArchiveName;

    HttpClient::Options o;
    o.connectTimeoutMs = settings.timing.stallMs;
    o.stallTimeoutMs = settings.timing.stallMs;
    o.maxBodyBytes = kMaxArchiveBytes;
    // The platform's web server is addressed directly: a proxy named by the environment is
    // not asked to fetch code this process will load.
    o.noProxy = true;
    o.userAgent = "KELSDK";
    o.headers = {"Accept: text/html, application/xhtml+xml, */*",
                 "Referer: http://" + settings.host + "/Component/Index",
                 "Accept-Language: en-US,en;q=0.8,zh-Hans-CN;q=0.5,zh-Hans;q=0.3"};
    o.cancel = &cancel;
    HttpClient::Result r = HttpClient::getToFile(url, temp, o);
    if (!r.ok()) {
        Base::logwarn("DecoderDownloader: component %u (%s %s) download failed: %s (%s)", info.id,
                      info.type.c_str(), info.version.c_str(), HttpClient::errorName(r.error), r.text.c_str());
        return transferFailure(r);
    }

    // The archive must be the one the platform announced before anything of it is unpacked.
    const std::string digest = ZipInstall::sha1Hex(temp);
    if (!ZipInstall::sameDigest(digest, info.sha1)) {
        Base::logwarn("DecoderDownloader: component %u (%s %s): archive SHA-1 %s differs from the announced one",
                      info.id, info.type.c_str(), info.version.c_str(), digest.c_str());
        return downloadError(-302, "下载文件校验失败");
    }

    ZipInstall::Limits limits;
    limits.maxTotalBytes = kMaxArchiveBytes;
    ZipInstall::Result z = ZipInstall::unpack(temp, staging, limits, {kTempArchiveName, archiveName(info)});
    if (!z.ok) {
        Base::logwarn("DecoderDownloader: component %u (%s %s) not installed: %s", info.id, info.type.c_str(),
                      info.version.c_str(), z.text.c_str());
        return downloadError(-302, "解压下载文件失败");
    }
    const std::string kept = staging + "/" + archiveName(info);
    if (!Base::File::rename(temp.c_str(), kept.c_str())) return downloadError(-302, "访问本地保存目录失败");

    moveAside(folder);
    if (!Base::File::rename(staging.c_str(), folder.c_str())) return downloadError(-302, "访问本地保存目录失败");
    Base::loginfo("DecoderDownloader: component %u (%s %s) installed, %u files", info.id, info.type.c_str(),
                  info.version.c_str(), z.files);
    return downloadError(0);
}

// IPCDownloadInternal -----------------------------------------------------------------------

IPCDownloadInternal::IPCDownloadInternal() {}

IPCDownloadInternal::~IPCDownloadInternal() {}

ErrorInfo IPCDownloadInternal::start(const ComponentInfo& info, const std::string& folder,
                                     const ReportFunction& report, const DownloadSettings& settings) {
    m_report = report;
    m_info = info;
    m_folder = folder;
    m_settings = settings;
    // The completion semaphore is named, and its name is never removed, on purpose: it is how the
    // processes of the machine that download or wait for the same component find each other, each
    // opening it on its own and at any time, so no process (not the one that made it) knows when the
    // last one is done with it. It is one small file (/dev/shm/sem.norix-<uid>-<type>_<version>_down.sem)
    // per component version, reused by every later download of that version.
    m_semaphore = std::make_shared<Base::NamedSemaphore>(info.semaphoreName());
    return downloadError(0);
}

// IPCDownloadSocket -------------------------------------------------------------------------

IPCDownloadSocket::IPCDownloadSocket() : Base::Thread("IPCDownloadIO", 64, 0, 0) {}

IPCDownloadSocket::~IPCDownloadSocket() {
    m_cancel = true;
    destroyThread();
}

ErrorInfo IPCDownloadSocket::start(const ComponentInfo& info, const std::string& folder,
                                   const ReportFunction& report, const DownloadSettings& settings) {
    IPCDownloadInternal::start(info, folder, report, settings);
    // The parent folder must be usable before anything starts.
    const std::string parent = folder.substr(0, folder.find_last_of('/'));
    if (!Base::File::makeDirectory(parent.c_str())) {
        m_semaphore->post();
        return downloadError(-302, "访问本地保存目录失败");
    }
    if (!createThread()) return downloadError(-205);
    return downloadError(0);
}

void IPCDownloadSocket::threadProc() {
    ErrorInfo result;
    try {
        result = fetchAndInstall(m_info, m_folder, m_settings, m_cancel);
    } catch (const std::exception& e) {
        Base::logerror("DecoderDownloader: component %u: %s", m_info.id, e.what());
        result = downloadError(-1, "下载解码器失败");
    }
    if (!m_cancel.load()) m_report(result);
    // One post per report wakes one waiting process at once; the others see the archive at
    // their next look.
    m_semaphore->post();
}

// IPCDownloadWaiter -------------------------------------------------------------------------

IPCDownloadWaiter::IPCDownloadWaiter() : Base::Thread("IPCDownloadWaiter", 64, 0, 0) {}

IPCDownloadWaiter::~IPCDownloadWaiter() {
    m_cancel = true;
    destroyThread();
}

ErrorInfo IPCDownloadWaiter::start(const ComponentInfo& info, const std::string& folder,
                                   const ReportFunction& report, const DownloadSettings& settings) {
    IPCDownloadInternal::start(info, folder, report, settings);
    m_started = nowMs();
    if (!createThread()) return downloadError(-205);
    return downloadError(0);
}

bool IPCDownloadWaiter::finish(const ErrorInfo& result) {
    int expected = m_phase.load();
    while (expected != Ended) {
        if (m_phase.compare_exchange_weak(expected, Ended)) {
            m_report(result);
            return true;
        }
    }
    return false;
}

void IPCDownloadWaiter::tick() {
    if (m_phase.load() != Waiting) return;
    if (nowMs() - m_started < m_settings.timing.waitMs) return;
    int expected = Waiting;
    if (m_phase.compare_exchange_strong(expected, Ended)) {
        m_cancel = true;
        m_report(downloadError(-210, "解码器下载超时"));
    }
}

void IPCDownloadWaiter::threadProc() {
    const std::string target = m_folder + "/" + archiveName(m_info);
    while (looping() && !m_cancel.load()) {
        if (Base::File::access(target.c_str(), 0)) {
            finish(downloadError(0));
            return;
        }
        // The downloading process has let go of the election without the archive: it died or
        // gave up, so this process takes the download over.
        auto election = std::make_unique<Base::NamedMutex>(m_info.mutexName());
        if (election->tryEnter()) {
            int expected = Waiting;
            if (!m_phase.compare_exchange_strong(expected, Downloading)) return;  // timed out meanwhile
            m_election = std::move(election);
            if (Base::File::access(target.c_str(), 0)) {
                finish(downloadError(0));
                return;
            }
            Base::loginfo("DecoderDownloader: component %u (%s %s): taking the download over", m_info.id,
                          m_info.type.c_str(), m_info.version.c_str());
            ErrorInfo result;
            try {
                result = fetchAndInstall(m_info, m_folder, m_settings, m_cancel);
            } catch (const std::exception& e) {
                result = downloadError(-1, "下载解码器失败");
            }
            if (!m_cancel.load()) finish(result);
            m_semaphore->post();
            return;
        }
        election.reset();
        // A post means some process reported; the loop looks again at once. A post left over
        // from an earlier download only costs one extra look.
        m_semaphore->wait(static_cast<int>(m_settings.timing.pollMs));
    }
}

}  // namespace MediaDock
}  // namespace Ostrel
