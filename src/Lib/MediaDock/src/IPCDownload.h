#pragma once

// The two roles of one component download between the processes of a machine. The process that
// wins the component's election mutex gets an IPCDownloadSocket, which fetches the archive over
// HTTP, checks and unpacks it and posts the completion semaphore; every other process gets an
// IPCDownloadWaiter, a thread that waits for the archive to appear and takes the download over
// when the election mutex comes free without it (the downloading process died or gave up).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Base/NamedMutex.h"
#include "Base/Thread.h"
#include "MediaDock/CmdResponse.h"
#include "MediaDock/DecoderDownloader.h"

namespace Ostrel {
namespace MediaDock {

// The error a download step reports.
inline CmdResponse::ErrorInfo downloadError(int code, const char* text = "") {
    return CmdResponse::ErrorInfo(static_cast<uint32_t>(code), text);
}

// What a download needs of the platform's DecoderInfo.
struct ComponentInfo {
    uint32_t id = 0;
    std::string type;     // DecodeType
    std::string version;  // DecodeVersion
    std::string sha1;     // SHA1 as the platform announced it

    // Map key; the separator keeps ("ab", "c") and ("a", "bc") apart.
    std::string key() const { return type + "/" + version; }
    std::string mutexName() const { return type + "_" + version + "_down.mutex"; }
    std::string semaphoreName() const { return type + "_" + version + "_down.sem"; }
};

struct DownloadSettings {
    std::string host;
    uint16_t port = 0;
    DecoderDownloader::Timing timing;
};

typedef std::function<void(const CmdResponse::ErrorInfo&)> ReportFunction;

// File names inside a component folder.
extern const char* const kTempArchiveName;  // "deocder.zip.tmp"
std::string archiveName(const ComponentInfo& info);  // DecodeVersion + ".zip"
std::string stagingFolder(const std::string& componentFolder);  // F + ".part"
std::string newGuidText();

// Fetches, checks and installs a component into `folder` (the caller holds its election
// mutex). Moves an old folder aside first. Returns 0 or the failure to report.
CmdResponse::ErrorInfo fetchAndInstall(const ComponentInfo& info, const std::string& folder,
                                       const DownloadSettings& settings, const std::atomic<bool>& cancel);

class IPCDownloadInternal {
public:
    IPCDownloadInternal();
    virtual ~IPCDownloadInternal();
    IPCDownloadInternal(const IPCDownloadInternal&) = delete;
    IPCDownloadInternal& operator=(const IPCDownloadInternal&) = delete;

    virtual CmdResponse::ErrorInfo start(const ComponentInfo& info, const std::string& folder,
                                         const ReportFunction& report, const DownloadSettings& settings);
    // Called by the downloader's timer: reports a failure when the role waited too long.
    virtual void tick() = 0;

protected:
    std::shared_ptr<Base::NamedSemaphore> m_semaphore;
    std::string m_folder;
    ComponentInfo m_info;
    ReportFunction m_report;
    DownloadSettings m_settings;
    std::atomic<bool> m_cancel{false};
};

class IPCDownloadSocket : public IPCDownloadInternal, private Base::Thread {
public:
    IPCDownloadSocket();
    ~IPCDownloadSocket() override;

    CmdResponse::ErrorInfo start(const ComponentInfo& info, const std::string& folder,
                                 const ReportFunction& report, const DownloadSettings& settings) override;
    // The transfer watches its own connect and stall time-outs.
    void tick() override {}

private:
    void threadProc() override;
};

class IPCDownloadWaiter : public IPCDownloadInternal, private Base::Thread {
public:
    IPCDownloadWaiter();
    ~IPCDownloadWaiter() override;

    CmdResponse::ErrorInfo start(const ComponentInfo& info, const std::string& folder,
                                 const ReportFunction& report, const DownloadSettings& settings) override;
    void tick() override;

private:
    enum Phase { Waiting = 0, Downloading = 1, Ended = 2 };
    void threadProc() override;
    bool finish(const CmdResponse::ErrorInfo& result);

    std::atomic<int> m_phase{Waiting};
    uint64_t m_started = 0;
    std::unique_ptr<Base::NamedMutex> m_election;  // held once this process took over
};

}  // namespace MediaDock
}  // namespace Ostrel
