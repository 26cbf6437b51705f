#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Base/ThreadAnnotations.h"
#include "IStreamCollectionInterface.h"
#include "SDKWriteZRMDFile.h"
#include "SdkFrame.h"
#include "SdkTestHooks.h"

namespace Ostrel {
namespace NorixSdk {

// The record files of a download and what both download collections keep about them: the
// writer behind its lock, the progress in percent, and the flags of a failed write and of the
// one end state, which it tells through its collection's status callback. The writer is used
// only under the lock (one uncontended lock per package); the rest are atomics.
class DownloadFile {
public:
    // The end-of-download states and their result codes.
    static constexpr int kWriteFailedCode = kIoError;               // "IO异常"
    static constexpr int kNoVideoCode = NORIX_SDK_RESULT_NO_VIDEO;  // "无有效视频数据"
    static constexpr int kBreakNotFoundCode = kInitFailed;          // the break key frame never came

    // How a download ends, by what its writer holds: 2 (-201) when a resume's break key frame
    // never came, 12 when something was written, else 2 (4117).
    struct End {
        int state;
        int code;
        const char* text;
    };
    static End endOf(const SDKWriteZRMDFile& writer);

    DownloadFile(const std::string& path, IStreamCollectionInterface& owner) : m_path(path), m_owner(owner) {}

    // Closes the files (deleted when nothing was written); no handler may run any more.
    void close();

    // Opens the files fresh, or (both values not 0) reopened to resume at the break position,
    // in which case onBreak(recordBegan) tells the collection where the media server is to
    // start, with where the record holding the break began (SDKWriteZRMDFile::breakRecordStart).
    // False when neither worked.
    template <class OnBreak>
    bool open(uint64_t breakTime, uint32_t breakSequence, OnBreak onBreak) {
        Base::LockGuard lk(m_lock);
        const bool resume = breakTime != 0 && breakSequence != 0;
        if (resume && !m_writer.setBrokenPos(m_path, breakSequence, breakTime)) return false;
        if (!create()) return false;
        if (resume) onBreak(m_writer.breakRecordStart());
        return true;
    }

    // The broken position: the last key frame written (sequence number, time in seconds).
    void detail(uint64_t* sequence, uint64_t* time);

    // What the download asked for, to tell when a media server sends far past it: the length
    // of the requested range (ms) and the record's size in bytes, 0 when unknown.
    struct Extent {
        uint64_t rangeMs = 0;
        uint64_t fileSize = 0;
    };

    // Ignored: nothing written since an earlier package was past the end.
    enum WriteResult { Written, Failed, PastEnd, Ignored };

    // Writes one package (a package shorter than its header is passed over); at a key frame
    // the progress becomes progress(writer) unless that is negative. Failed when this write
    // is the first that failed; PastEnd (nothing written) when the package lies far past the
    // end of `extent`: the frames written (by count and rate) more than twice the range, or,
    // with no range known, the frame bytes more than twice the record's size. The caller then
    // raises the end, outside the lock, since the callback may ask for the download's position
    // or detail.
    template <class Progress>
    WriteResult write(const Base::MediaPackage* package, const Extent& extent, Progress progress) {
        if (package->size() < Base::MediaPackage::HeaderSize) return Written;
        const uint8_t type = package->getFrameType();
        const bool key = type == Base::MediaPackage::FrameKey || type == Base::MediaPackage::FrameKeyPart;
        Base::LockGuard lk(m_lock);
        if (m_pastEnd) return Ignored;
        if (type != Base::MediaPackage::FrameStreamHeader && pastEnd(extent)) {
            m_pastEnd = true;
            return PastEnd;
        }
        m_writer.writePackage(package);
        if (m_writer.failed()) return m_failed.exchange(true) ? Written : Failed;
        if (key) {
            const int p = progress(static_cast<const SDKWriteZRMDFile&>(m_writer));
            if (p >= 0) m_progress.store(p);
        }
        return Written;
    }

    // The end of the download by what was written; the progress becomes 100 unless a resume's
    // break key frame never came. False when a failed write has reported the end already.
    bool finish(End* end);

    // The progress for a query (NORIX_PLAYBACK_GET_PROGRESS): while it is still 0, once more from
    // estimate(writer) when that is above 0.
    template <class Estimate>
    int progress(Estimate estimate) {
        if (m_progress.load() == 0) {
            Base::LockGuard lk(m_lock);
            if (m_progress.load() == 0) {
                const int p = estimate(static_cast<const SDKWriteZRMDFile&>(m_writer));
                if (p > 0) m_progress.store(p);
            }
        }
        return m_progress.load();
    }

    bool failed() const { return m_failed.load(); }

    // write() for a collection's media handler: a failed write ends the download (NORIX_SDK_STATE_FAILED,
    // kWriteFailedCode); true when the package lies past the end, and the caller ends the download there.
    // `kind` names the download in the log.
    template <class Progress>
    bool take(const Base::MediaPackage* package, const Extent& extent, Progress progress, const char* kind) {
        switch (write(package, extent, progress)) {
        case Written:
        case Ignored:
            return false;
        case Failed:
            tell(NORIX_SDK_STATE_FAILED, kWriteFailedCode, getSdkErrorText(kWriteFailedCode));
            return false;
        case PastEnd:
            Base::logwarn("%s: the media server sends past the requested range; the download ends there\r\n", kind);
            return true;
        }
        return false;
    }
    // The end of the download (its end of file, or a package far past it): its stream is
    // stopped first (a running raw-data callback ends, and none starts: see ended), then the
    // end by what was written (finish) is told, once.
    void end() {
        if (!m_ended.exchange(true)) {
            m_owner.stopStreamChannel();
            SdkTestHooks::instance()->run(SdkTestHooks::DownloadEnd, m_owner.playHandle(), 2);
        }
        End e;
        if (finish(&e)) tell(e.state, e.code, e.text);
    }
    // The download has ended (end): nothing of its stream goes to the application any more.
    bool ended() const { return m_ended.load(); }
    // Ended, or its end told (12, or a failed write, which no 12 follows): nothing more is
    // downloaded.
    bool over() const { return m_ended.load() || m_endRaised.load(); }
    // Tells one end state, whatever ended the download (its end, a failed write, nothing to
    // download): the one place its end is decided. Before it is told its collection ends every
    // wait the end makes pointless (IStreamCollectionInterface::streamEnding); later calls tell
    // nothing.
    void tell(int state, int code, const char* text) {
        if (!claimEnd()) return;
        m_owner.streamEnding();
        m_owner.raiseResult(state, code, text);
    }
    // Command 8: the progress in percent (progress(estimate)) into out; -103 without out.
    template <class Estimate>
    int progressCommand(int64_t* out, Estimate estimate) {
        if (!out) return record(kBadParam);
        *out = progress(estimate);
        return 0;
    }

private:
    // Creates (or, after setBrokenPos, reopens) the files; logs a failure.
    bool create() REQUIRES(m_lock);
    // The rules of write's PastEnd.
    bool pastEnd(const Extent& extent) REQUIRES(m_lock);
    // True for the first call only: a download raises one end state.
    bool claimEnd() { return !m_endRaised.exchange(true); }

    const std::string m_path;
    IStreamCollectionInterface& m_owner;
    Base::AnnotatedMutex m_lock;
    SDKWriteZRMDFile m_writer GUARDED_BY(m_lock);
    std::atomic<int> m_progress{0};
    std::atomic<bool> m_failed{false};
    std::atomic<bool> m_endRaised{false};
    std::atomic<bool> m_ended{false};
    bool m_pastEnd GUARDED_BY(m_lock) = false;
};

}  // namespace NorixSdk
}  // namespace Ostrel
