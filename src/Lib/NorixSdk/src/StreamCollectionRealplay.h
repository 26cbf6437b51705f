#pragma once

// Live view: the stream of one camera to the player channel, and the local recording of it into
// a ZRMD file pair (the latest stream header first).

#include <memory>
#include <mutex>
#include <string>

#include "Base/MediaPackage.h"
#include "SDKWriteZRMDFile.h"
#include "SingleStreamCollectionInterface.h"

namespace Ostrel {
namespace NorixSdk {

class StreamCollectionRealplay : public SingleStreamCollectionInterface {
public:
    explicit StreamCollectionRealplay(NORIX_HWND window);
    ~StreamCollectionRealplay() override;
    void closeOutputs() override;

    void streamHandler(const StreamChannel* channel, const Base::MediaPackage* package) override;
    int collectionKind() const override { return KindLive; }

    CmdResponse::ErrorInfo startLocalRecord(const std::string& path);
    // (0, "") unless a write of the recording failed: then the writer's -302 and text.
    CmdResponse::ErrorInfo stopLocalRecord();

private:
    // One lock for the flag, the header copy and every writer call: a stop never closes the
    // files under a write, and a start never sees half a header.
    std::mutex m_recordLock;
    bool m_recording = false;
    std::unique_ptr<Base::MediaPackage> m_header;
    SDKWriteZRMDFile m_writer;
};

}  // namespace NorixSdk
}  // namespace Ostrel
