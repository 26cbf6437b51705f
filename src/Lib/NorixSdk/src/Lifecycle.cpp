// NORIX_SDK_Init and NORIX_SDK_Cleanup, the last error and the version.

#include <cstdlib>
#include <mutex>

#include "Base/AppVersion.h"
#include "Base/BaseSystem.h"
#include "Base/File.h"
#include "Base/LastError.h"
#include "Base/Log.h"
#include "Base/LogSystem.h"
#include "Base/Singleton.h"
#include "Base/StringUtil.h"
#include "Base/ThreadAnnotations.h"
#include "DvsLogQuery.h"
#include "Network/NetworkSystem.h"
#include "RecordFileQuery.h"
#include "IStreamCollectionInterface.h"
#include "RecordManager.h"
#include "SearchDevice.h"
#include "SdkFrame.h"
#include "SdkStreamManager.h"
#include "Subscriptions.h"
#include "UserManager.h"
#include "ViewerKit/ViewerKit.h"
#include "ZRQ/NatsLibrary.h"
#include "norix/norix_sdk.h"

namespace Ostrel {
namespace NorixSdk {

// The decoder plug-in root: $NORIX_DECODER_DIR, else "Decoders" beside the library (the rule
// of the decoding library too, so one installed plug-in tree serves both).
std::string getDecoderFolder() {
    const char* env = std::getenv("NORIX_DECODER_DIR");
    if (env && *env) return env;
    return Base::File::moduleFolder(reinterpret_cast<const void*>(&NORIX_SDK_Init)) + "/Decoders";
}

namespace {

// Init and Cleanup never overlap; the flag itself is atomic for the other exports' reads.
Base::AnnotatedMutex g_lifecycle;
bool g_playerStarted GUARDED_BY(g_lifecycle) = false;

// The SDK's own singletons (users, streams, tables) are held by the foundation, which stays
// loaded when a host unloads this library (dlclose): they go with the library, since their
// holders' code is this library's. At process exit the foundation has torn them down already.
// The tables kept for the life of the process (player threads may use them until Cleanup)
// go too, when no Cleanup is missing.
struct SingletonsOfThisLibrary {
    ~SingletonsOfThisLibrary() {
        Base::SingleHolderInstance::destroyInstancesOf(reinterpret_cast<const void*>(&NORIX_SDK_Init));
        if (sdkInitialized.load()) return;
        PlayerChannelMap::freeTable();
        SearchDeviceManager::freeInstance();
    }
} g_singletonsOfThisLibrary;

int startPlayer() REQUIRES(g_lifecycle) {
    if (ZR_Player_Init() != 0) return record(kInitFailed);
    g_playerStarted = true;
    ZR_Player_SetDecoderLoadPath(getDecoderFolder().c_str());
    return record(kOk);
}

}  // namespace
}  // namespace NorixSdk
}  // namespace Ostrel

using namespace Ostrel;
using namespace Ostrel::NorixSdk;

extern "C" NORIX_API int NORIX_SDK_Init(void) {
    return guarded([] {
        Base::LockGuard lk(g_lifecycle);
        if (sdkInitialized.load()) {
            // Up already; only a player library that failed to start is tried again.
            return g_playerStarted ? record(kOk) : startPlayer();
        }
        // The application's allocator settings stay as they are: the SDK's large blocks
        // (receive buffers, records, pictures) are mappings of its own, not malloc's.
        Base::BaseSystem::init(Base::BaseSystem::CloseHandler(), nullptr);
        // Every library's messages go to the SDK's log file from here on, not to the
        // application's standard output.
        Base::LogSystem::init("NORIXSDK", "", 6);
        Network::NetworkSystem::init();
        UserManager* users = UserManager::instance();
        if (!users) return record(kInitFailed);
        users->setModuleFolder(Base::File::moduleFolder(reinterpret_cast<const void*>(&NORIX_SDK_Init)));
        sdkInitialized.store(true);
        RecordFileQueryTable::instance();
        DvsLogQueryTable::instance();
        // Also after a cleanup, which deleted the refresh timer.
        if (RecordManager* recordings = RecordManager::instance()) recordings->startRefresh();
        Base::loginfo("NORIXSDK started\r\n");
        return startPlayer();
    });
}

extern "C" NORIX_API int NORIX_SDK_Cleanup(void) {
    return guarded([] {
        // Every stop would wait for the very callback that calls it.
        if (IStreamCollectionInterface::threadInside(0)) return record(kNotSupported, kCalledFromStreamCallback);
        Base::LockGuard lk(g_lifecycle);
        if (!sdkInitialized.load()) return record(kNotInitialised);
        // Every play handle stops before the users it streams for and the player library.
        SdkStreamManager::instance()->stopAllStreams();
        // Recordings are forgotten (nothing sent); queries send their closes while the broker
        // connections are still up, so that no query outlives them.
        if (RecordManager* recordings = RecordManager::instance()) recordings->cleanup();
        if (RecordFileQueryTable* queries = RecordFileQueryTable::instance()) queries->clear();
        if (DvsLogQueryTable* logs = DvsLogQueryTable::instance()) logs->closeAll();
        // Searches send their stop requests; subscriptions end without a message, before the
        // connections their clients and threads stand on.
        endAllSubscriptions();
        // Nothing is sent to the platform: users and connections end locally, after the
        // logouts that run on other threads (whose connections close only then).
        if (UserManager* users = UserManager::instance()) users->uninitAll();
        if (g_playerStarted) ZR_Player_unInit();
        g_playerStarted = false;
        // The broker connections are gone: the NATS library's own threads end too, unless
        // something else in the process still holds it (it opens again with the next login).
        ZRQ::NatsLibrary::closeWhenUnused();
        Network::NetworkSystem::uninit();
        Base::LogSystem::uninit();
        Base::BaseSystem::uninit();
        sdkInitialized.store(false);
        return record(kOk);
    });
}

extern "C" NORIX_API int NORIX_SDK_GetSDKVersion(NORIX_SDK_Version* version) {
    return guarded([&] {
        if (!version) return record(kBadParam);
        // The build number is the version's third part; the revision its fourth.
        const Base::AppVersion v("NORIX_SDK", NORIX_SDK_VERSION_MAJOR, NORIX_SDK_VERSION_MINOR,
                                 NORIX_SDK_VERSION_REVISION, NORIX_SDK_VERSION_BUILD, "Jul  6 2016");
        version->major = static_cast<uint32_t>(v.getMajor());
        version->minor = static_cast<uint32_t>(v.getMinor());
        version->build = static_cast<uint32_t>(v.getBuild());
        version->revision = static_cast<uint32_t>(v.getRevision());
        return record(kOk);
    });
}

extern "C" NORIX_API int NORIX_SDK_GetLastError(int* code, char* text, int textSize) {
    return guarded([&] {
        if (!code || !text || textSize < 1) return static_cast<int>(kBadParam);
        Base::ZR_ErrorInfo info;
        Base::ZR_GetLastError(info);
        *code = info.code;
        // Always terminated, never cut inside a UTF-8 sequence.
        Base::strncpy(text, static_cast<unsigned>(textSize), info.text.c_str(),
                      static_cast<unsigned>(info.text.size()));
        return static_cast<int>(kOk);
    });
}
