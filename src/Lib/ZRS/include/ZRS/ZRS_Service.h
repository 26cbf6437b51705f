#pragma once

#include <string>

#include "Base/Function.h"
#include "ZRQClient/KELError.h"
#include "ZRS/ZRSExport.h"
#include "ZRS/ZRS_Session.h"

namespace Ostrel {
namespace Kel {
namespace Protocol {
class ZoneNetbandwidthNotify;
class ZoneNetBandWidthLimiteInfo;
class ZRSStreamStatusNotify;
}  // namespace Protocol
}  // namespace Kel

namespace ZRS {

// The server-role front end: a media relay. Each stream (filed by its URL) goes from one
// source link to any number of target links, with zone bandwidth accounting.
class ZRS_API ZRS_Service {
public:
    typedef Base::Function1<void, Kel::Protocol::ZoneNetbandwidthNotify&> NotifyCallback;

    ZRS_Service();
    virtual ~ZRS_Service();

    // Listens on port (0: any free port, see listenPort); zrsCode names this relay in its
    // bandwidth reports, which go to notify every 500 ms.
    KELError start(int port, unsigned zrsCode, const NotifyCallback& notify);
    KELError stop();
    KELError setZoneInfo(const Kel::Protocol::ZoneNetBandWidthLimiteInfo& info);
    KELError recvNetbandwidthNotify(const Kel::Protocol::ZoneNetbandwidthNotify& report);
    KELError creatSession(const std::string& url, const SessionInfo& sourceInfo,
                          const SessionInfo& targetInfo);
    KELError closeSession(const std::string& url, const std::string& linkSessionId);
    bool getStreamStatus(const std::string& url);
    void getSessionInfo(Kel::Protocol::ZRSStreamStatusNotify& out);
    int listenPort() const;

    class ZRS_ServiceInternal;
    ZRS_Service& operator=(const ZRS_Service& other);

private:
    ZRS_Service(const ZRS_Service&);
    ZRS_ServiceInternal* m_internal;
};

}  // namespace ZRS
}  // namespace Ostrel
