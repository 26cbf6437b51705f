/*
 * Gives the stream types their default behaviour and implements the small value object that
 * reports a stream's state. StreamState holds a state, its parameter and a description, all set at
 * construction and read back through const references or by value. StreamCollection and
 * StreamChannel hold no logic here: notifications are dropped, commands answer with one shared
 * error, and queries return neutral values. The channels that really move media supply their own
 * versions of what they support, so a result from this code means that the operation has no
 * implementation behind it.
 */
#include "MediaDock/StreamTypes.h"

namespace Ostrel {
namespace MediaDock {

namespace {
// The error code is unsigned, so -1 is stored as 4294967295. Callers must compare with the cast
// value or with zero, since a test for a negative code cannot succeed.
CmdResponse::ErrorInfo notSupported() { return CmdResponse::ErrorInfo(static_cast<uint32_t>(-1)); }
}  // namespace

// StreamState -------------------------------------------------------------------------------

StreamState::StreamState() : m_state(StreamState_None) {}

StreamState::StreamState(Stream_State state, const StreamStateParam& param, const std::string& description)
    : m_state(state), m_param(param), m_description(description) {}

StreamState::StreamState(const StreamState& other) = default;
StreamState& StreamState::operator=(const StreamState& other) = default;
StreamState::~StreamState() = default;

StreamState::Stream_State StreamState::streamState() const { return m_state; }
const StreamState::StreamStateParam& StreamState::streamParam() const { return m_param; }
const std::string& StreamState::description() const { return m_description; }

// StreamCollection --------------------------------------------------------------------------

StreamCollection::StreamCollection() {}
// The source is ignored: a copy starts out like a newly made collection, and assignment leaves the
// target as it was.
StreamCollection::StreamCollection(const StreamCollection&) {}
StreamCollection& StreamCollection::operator=(const StreamCollection&) { return *this; }
StreamCollection::~StreamCollection() {}

void StreamCollection::statusHandler(const StreamChannel*, const StreamState&) {}
void StreamCollection::cmdSeekAckHandler(const StreamChannel*, bool) {}
void StreamCollection::cmdPlayctrlHandler(const StreamChannel*, StreamPlayCmd, bool) {}
void StreamCollection::cmdEndOfFileHandler(const StreamChannel*) {}
void StreamCollection::cmdProgressHandler(const StreamChannel*, unsigned) {}
StreamCollection::ColltionType_Type StreamCollection::Type() { return ColltionType_Direct; }
void StreamCollection::poolCollectionProc() {}

// StreamChannel -----------------------------------------------------------------------------

StreamChannel::StreamChannel() {}
// As with the collection, neither copying nor assigning carries anything over from the other
// channel.
StreamChannel::StreamChannel(const StreamChannel&) {}
StreamChannel& StreamChannel::operator=(const StreamChannel&) { return *this; }
StreamChannel::~StreamChannel() {}

bool StreamChannel::setBrokenPos(unsigned, uint64_t) { return false; }
CmdResponse::ErrorInfo StreamChannel::start(StreamMode) { return notSupported(); }
CmdResponse::ErrorInfo StreamChannel::stop() { return notSupported(); }
void StreamChannel::cancelStart() {}
void StreamChannel::endSeeks() {}
CmdResponse::ErrorInfo StreamChannel::getStream(unsigned) { return notSupported(); }
CmdResponse::ErrorInfo StreamChannel::sendSeekCmd(ZRSSeekType, uint64_t, unsigned) { return notSupported(); }
CmdResponse::ErrorInfo StreamChannel::sendPlayCtrlCmd(StreamPlayCmd, float, unsigned, unsigned) {
    return notSupported();
}
CmdResponse::ErrorInfo StreamChannel::sendMedia(const Base::MediaPackage*) { return notSupported(); }
uint64_t StreamChannel::startTime() { return 0; }
uint64_t StreamChannel::endTime() { return 0; }
uint64_t StreamChannel::fileSize() { return 0; }
StreamCollection::ColltionType_Type StreamChannel::Type() { return StreamCollection::ColltionType_Direct; }
// Null is the normal answer for a channel that belongs to no collection, so callers have to test
// it before use; user() below follows the same rule.
StreamCollection* StreamChannel::collection() { return nullptr; }
StreamChannel::StreamType StreamChannel::streamType() { return StreamType_Live; }
StreamState::Stream_State StreamChannel::streamState() { return StreamState::StreamState_None; }
User* StreamChannel::user() { return nullptr; }

}  // namespace MediaDock
}  // namespace Ostrel
