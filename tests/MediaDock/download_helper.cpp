// A second process for the decoder download tests: asks for one component with its own
// downloader and exits with 0 when the download reported success, 1 on failure, 2 on bad use.
//
//   MediaDockDownloadHelper <decoder folder> <host> <port> <id> <type> <version> <sha1> <lock folder>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "Base/NamedMutex.h"
#include "MediaDock/DecoderDownloader.h"

using namespace Ostrel::MediaDock;

namespace {
std::mutex g_lock;
std::condition_variable g_done;
bool g_reported = false;
uint32_t g_code = 0;

void onStatus(unsigned, const CmdResponse::ErrorInfo& result) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (!g_reported) {
        g_reported = true;
        g_code = result.code;
    }
    g_done.notify_all();
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) return 2;
    Ostrel::Base::NamedMutex::setLockDirectory(argv[8]);
    DecoderDownloader downloader;
    DecoderDownloader::Timing timing;
    timing.tickMs = 50;
    timing.stallMs = 5000;
    timing.waitMs = 8000;
    timing.pollMs = 50;
    downloader.setTiming(timing);
    if (!downloader.init(nullptr, argv[1], argv[2], static_cast<uint16_t>(std::atoi(argv[3]))).ok()) return 2;
    Ostrel::Kel::Protocol::QueryDecoderInfoResponse components;
    auto* info = components.add_infos();
    info->set_id(static_cast<uint32_t>(std::atoi(argv[4])));
    info->set_decodetype(argv[5]);
    info->set_decodeversion(argv[6]);
    info->set_sha1(argv[7]);
    DecoderQuery user;
    CmdResponse::ErrorInfo r = downloader.download(&user, DecoderDownloader::StatusCallback(&onStatus), 0, components);
    if (!r.ok()) {
        std::printf("RESULT %d\n", static_cast<int>(r.code));
        return 1;
    }
    std::unique_lock<std::mutex> lock(g_lock);
    g_done.wait_for(lock, std::chrono::seconds(30), [] { return g_reported; });
    std::printf("RESULT %d\n", g_reported ? static_cast<int>(g_code) : -9999);
    std::fflush(stdout);
    return g_reported && g_code == 0 ? 0 : 1;
}
