#pragma once

// Reading the records the worker writes to the library: answers to commands, the input-error
// notice (PROCESS_COMMAND_INPUTERROR), the stop-play notice (PROCESS_COMMAND_STOPPLAY), the
// encryption notice (PROCESS_COMMAND_ENCRYPT_NOTIFY) with its block in the data area, and the
// heartbeat (PROCESS_COMMAND_HEARTBEAT). Everything in a record is the worker's word and is
// checked here before it is used: the length of what the ring handed over, the channel, the code,
// and for the encryption notice its length and address (only an allocated block of the data area
// that starts at that address and that the worker allocated is read, and then freed), and the
// input-error notice's result (its WORKER_INPUT_BUSY, the full buffer, becomes
// ZR_PLAYER_E_BUFFER_FULL; a code outside the worker's range becomes ZR_PLAYER_E_LINK). An
// answer's result is read by the caller that waits for it (isWorkerResult): there -7 is
// WORKER_NOT_SUPPORTED (ZR_PLAYER_E_NOT_SUPPORTED).
//
// Thread safety: readWorkerRecord keeps no state; the link's allocator is safe from any thread.

#include <cstdint>

#include "PlayWorker/ProcessMessage.h"
#include "ViewerKit/ViewerKit.h"

namespace Ostrel {
namespace Base {
class ShareMEMBuffer;
}
namespace ViewerKit {

struct WorkerRecord {
    enum Kind {
        Ignored,        // nothing to do (bad length or channel, a code the library does not read)
        Heartbeat,      // answer with PROCESS_COMMAND_CHECKCHANNEL so that the worker's idle watchdog starts again
        InputError,     // result: the failure of an earlier input of the channel (not 0), as
                        // the library reports it
        StopPlay,       // message: ZR_PLAYER_MESSAGE_PLAYED_OUT or ZR_PLAYER_MESSAGE_DECRYPT_FAILED
        EncryptNotice,  // info: the notice, copied out of its block (which is freed)
        Answer,         // record: the answer to an answered command of the channel
    };
    Kind kind = Ignored;
    int channel = -1;
    int32_t result = 0;
    int message = 0;
    uint32_t stream = 0;  // of the notices: the stream of the channel they belong to
    PlayWorker::PROCESS_MESSAGE record{};
    ZR_Player_EncryptData info{};
};

// True for the worker's own results: 0, or a code of its range (-1 .. -99; the library's own
// codes start at ZR_PLAYER_E_BAD_ARGUMENT, -101). Anything else is no result any call can have.
inline bool isWorkerResult(int32_t result) { return result == 0 || (result < 0 && result > ZR_PLAYER_E_BAD_ARGUMENT); }

// True for the codes the worker writes back as answers.
using PlayWorker::isAnsweredCode;

// Reads one record of `length` bytes as the ring handed it over. Channels are 0..channels-1.
// link resolves and frees the block of an encryption notice (null: such a notice is ignored).
WorkerRecord::Kind readWorkerRecord(const void* bytes, int length, int channels, Base::ShareMEMBuffer* link,
                                    WorkerRecord& out);

}  // namespace ViewerKit
}  // namespace Ostrel
