#pragma once

// The keeper of the local decoder folder. When the player lacks a decoder for a codec, the
// downloader asks the platform (through the user session) which components serve that codec
// and fetches each one from the platform's web server, once per machine even when several
// processes ask at the same time: one process downloads while the others wait for its result,
// and a waiter takes over when the downloading process dies. Everyone who asked is told the
// outcome once through a status callback.
//
// Local tree: <decoder folder>/<DecodeType>/<DecodeVersion>/ holds the unpacked component and
// its archive <DecodeVersion>.zip, whose presence means "installed". A component is unpacked
// into the staging folder <DecodeVersion>.part next to it and renamed into place only after the
// archive's SHA-1 matched and every entry unpacked, so a half-installed folder is never seen.

#include <cstdint>
#include <string>

#include "Base/Function.h"
#include "MediaDock/CmdResponse.h"
#include "MediaDock/MediaDockExport.h"
#include "MessageProtoBufferUser.pb.h"

namespace Ostrel {
namespace MediaDock {

// What the downloader needs of a user session: the platform's answer to a decoder query. The
// user session implements it by sending QueryDecoderInfoRequest {userId, codeId} to
// "NORIX_UserManager" / "queryDecoderInfo". The object is also the identity under which its
// status callbacks are listed.
class MEDIADOCK_API DecoderQuery {
public:
    virtual ~DecoderQuery();
    // Fills `out` with the components serving `codeId` (0: every component). The default
    // answers -1.
    virtual CmdResponse::ErrorInfo queryDecoderInfo(uint32_t codeId, Kel::Protocol::QueryDecoderInfoResponse& out);
};

class MEDIADOCK_API DecoderDownloader {
public:
    // Called with (codec asked for, outcome) once per listener and download.
    typedef Base::Function2<void, unsigned, const CmdResponse::ErrorInfo&> StatusCallback;

    // Waits and periods. The defaults are the real ones; tests shorten them.
    struct Timing {
        unsigned tickMs = 1000;       // the housekeeping timer
        unsigned stallMs = 50000;     // downloader: no connection or no byte for this long fails
        unsigned waitMs = 50000;      // waiter: gives up after this long
        unsigned pollMs = 1000;       // waiter: looks for the archive and a free election this often
    };

    // The process-wide downloader (singleton at level 10, sub-level 5).
    static DecoderDownloader* instance();

    // A separate downloader; the process normally uses instance().
    DecoderDownloader();
    ~DecoderDownloader();
    DecoderDownloader(const DecoderDownloader&) = delete;
    DecoderDownloader& operator=(const DecoderDownloader&) = delete;

    // At the first call, tidies `folder`: removes waste of earlier replacements, staging folders
    // nobody works on, and installed components whose archive no longer matches the SHA-1 the
    // platform announces (asked through `user`, when given). Every call stores folder, host and
    // port. A host that is not one safe host name or address is refused (-104).
    CmdResponse::ErrorInfo init(DecoderQuery* user, const std::string& folder, const std::string& host,
                                uint16_t port);

    // Asks the platform which components serve `codec` and starts (or joins) their downloads.
    // `callback` is called with (codec, outcome) when each ends; a download that ended a moment
    // ago reports at once.
    CmdResponse::ErrorInfo queryAndDownload(DecoderQuery* user, const StatusCallback& callback, unsigned codec);

    // The second half of queryAndDownload: starts or joins the downloads of `components` as the
    // platform described them.
    CmdResponse::ErrorInfo download(DecoderQuery* user, const StatusCallback& callback, unsigned codec,
                                    const Kel::Protocol::QueryDecoderInfoResponse& components);

    // Removes (user, callback) from every download. Returns once no call of that callback is
    // running (unless called from inside it); it is never called afterwards.
    CmdResponse::ErrorInfo removeListener(DecoderQuery* user, const StatusCallback& callback);
    // The same for every callback of `user`.
    CmdResponse::ErrorInfo removeUser(DecoderQuery* user);

    // Downloads of this process that have not been dropped yet.
    size_t downloadCount() const;

    // For tests: shorter waits. Applies to downloads started afterwards (and the timer at once).
    void setTiming(const Timing& timing);

private:
    struct Internal;
    Internal* m_internal;
};

}  // namespace MediaDock
}  // namespace Ostrel
