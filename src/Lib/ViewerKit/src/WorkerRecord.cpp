#include "WorkerRecord.h"

#include <cstring>

#include "Base/ShareMEMBuffer.h"

namespace Ostrel {
namespace ViewerKit {

using namespace PlayWorker;

// The public names of the worker's results are the link's results.
static_assert(ZR_PLAYER_OK == WORKER_OK && ZR_PLAYER_E_FAIL == WORKER_FAILED &&
                  ZR_PLAYER_E_NO_CHANNEL == WORKER_NO_CHANNEL &&
                  ZR_PLAYER_E_NOT_SUPPORTED == WORKER_NOT_SUPPORTED &&
                  ZR_PLAYER_E_NO_DECODER == WORKER_NO_DECODER && ZR_PLAYER_E_IN_USE == WORKER_IN_USE,
              "the player library passes the worker's results through unchanged");

WorkerRecord::Kind readWorkerRecord(const void* bytes, int length, int channels, Base::ShareMEMBuffer* link,
                                    WorkerRecord& out) {
    out = WorkerRecord();
    if (!bytes || length < int(sizeof(PROCESS_MESSAGE))) return out.kind;
    PROCESS_MESSAGE m;
    std::memcpy(&m, bytes, sizeof m);
    if (m.channel < 0 || m.channel >= channels) return out.kind;
    out.channel = m.channel;
    switch (m.code) {
    case PROCESS_COMMAND_HEARTBEAT:
        return out.kind = WorkerRecord::Heartbeat;
    case PROCESS_COMMAND_INPUTERROR:
        if (m.result == 0) return out.kind;
        out.stream = payloadOf<NoticePayload>(m).stream;
        // A failure is one of the worker's codes (isWorkerResult); anything else is no result an
        // input can have: the link error. In this notice -7 is the full buffer (WORKER_INPUT_BUSY),
        // not the -7 of an answer (WORKER_NOT_SUPPORTED), so it gets a name of its own.
        if (m.result == WORKER_INPUT_BUSY)
            out.result = ZR_PLAYER_E_BUFFER_FULL;
        else
            out.result = isWorkerResult(m.result) ? m.result : ZR_PLAYER_E_LINK;
        return out.kind = WorkerRecord::InputError;
    case PROCESS_COMMAND_STOPPLAY:
        out.stream = payloadOf<NoticePayload>(m).stream;
        out.message = m.reason == STOPPLAY_REASON_DECRYPT_FAILED ? ZR_PLAYER_MESSAGE_DECRYPT_FAILED
                                                                 : ZR_PLAYER_MESSAGE_PLAYED_OUT;
        return out.kind = WorkerRecord::StopPlay;
    case PROCESS_COMMAND_ENCRYPT_NOTIFY: {
        const auto& p = payloadOf<PointerPayload>(m);
        if (!link || p.length != EncryptNoticeSize) return out.kind;
        // Not the start of a block of the data area that the worker allocated: nothing is read or
        // freed (a block of the library's own, such as a record in flight, is never taken).
        void* block = link->peerBlockAt(p.address, EncryptNoticeSize);
        if (!block) return out.kind;
        std::memcpy(&out.info, block, sizeof out.info);
        out.stream = p.stream;
        link->getMallckFreeObjcPtr()->free(block);
        // A link that broke on the way (the worker holds the allocation lock, or forged it)
        // takes no more notices.
        if (link->broken()) return out.kind;
        return out.kind = WorkerRecord::EncryptNotice;
    }
    default:
        break;
    }
    if (!isAnsweredCode(m.code)) return out.kind;
    out.record = m;
    return out.kind = WorkerRecord::Answer;
}

}  // namespace ViewerKit
}  // namespace Ostrel
