#pragma once

// Multi-record streams: one camera over a time range, played or downloaded as one stream
// across the record files that the platform holds for that range.
//
//   IStreamCollectionInterface + StreamListSwitcher
//     MultiStreamCollectionInterface   search, locate, switch, seek across records
//       MultiStreamCollectionPlayback  play control, 1 MiB credit, end of playing
//       MultiStreamCollectionDownload  the range into one file pair (MultiStreamCollectionDownload.h)
//
// The search ("SearchMultiRecordTimer") runs a record-file query over the whole range and
// lists every record file it names, in order, with what its stream URL is built from (the
// file's URL and name; MultiRecordUrl::recordUrl makes the URL when the stream is opened); no
// stream is opened for the list. A search reads the list to its end mark or a failed fetch; an empty page ends nothing
// (kMaxEmptyPages in a row do, said in the log). One that never ends is cut after the stated
// total of pages (plus one; empty pages before the total is reached do not count), or at
// kMaxSearchRecords or kMaxSearchBytes, whichever comes first. The locate step ("CheckRecordResultTimer") waits for the list to hold the
// current time and switches to its record; at the end of the current record the switch
// ("SwitchStreamTimer") moves to the next one.
//
// Streams: a record's stream channel is opened when the record becomes current, and one record
// ahead (the one that follows the current one) so that the switch at its end has no gap. The one
// ahead is opened on a timer of its own ("OpenAheadTimer") once the current record is current
// and its connection has been handed on (so it is asked for its media at once), under no lock
// that a report, a seek, a switch or a stop takes: a platform slow to answer its start delays
// nothing before it. Its start is cut (cancelStart) when its channel is closed before the start
// returned (a switch or seek elsewhere, a new search, the end, the stop); the timer then stops
// the channel itself once its start has returned. When the range reaches a record whose start
// is still under way, the switch waits for its link as for any record's (the record wait). Once a
// switch has made a record current, every other channel but the one ahead is closed (the record
// left, the ones a seek skipped, those of an earlier search). So a range holds at most three
// channels for a moment (the one left, the new current one, the one ahead), whatever the
// length of its list. A record whose stream cannot be opened is told to the application
// (NORIX_SDK_STATE_FAILED with the opening's code and text) and the range goes on with the
// next record, or ends when none is left.
//
// Threads: start, stop, seek and play control on application threads; the four timers on
// the foundation's timer workers; media, states and end-of-file notices on the stream
// library's threads; player notices on the player library's threads. The current channel is
// an atomic pointer read by the media path without a lock (for comparing only), and a counted
// reference (currentRef) for every call that uses it: a channel closed meanwhile is freed only
// when the last such call lets it go. m_switchLock orders a switch against a seek and a new
// search's closing of channels (it is held across a seek's round trip and a record's opening,
// which no media thread waits for: a seek from a media handler never takes it, see below).
// No channel is stopped under it: the channels a switch or a search closes are collected under
// it (m_closing) and stopped once it is let go, since a stop waits for the channel's handlers,
// and those may be calling in. No callback of the application runs under it either: what a
// switch has to tell (a record connected, a record that cannot be opened, the end) is queued
// and handed to the kinds and the application in order once the lock is let go, by whichever
// thread finds the queue idle; a callback may so seek, pause or stop its own handle. A timer
// call that tells something holds the stream meanwhile, so that a stop from a callback frees
// it only when the call ends.
//
// Seeks: an application's seek plays its target record or reports it failed on the calling
// thread, within one record's waits; when the target cannot be played, passing over the
// records after it goes on on the switch timer, each told as it happens. A seek made from a
// media handler (the raw-data callback, on a network thread that also carries the links' and
// answers' traffic), or from any other callback of the handle (a state told on the range's
// timers, the decoded-frame callback), waits for nothing: it is handed to the switch timer and
// returns 0. Once the stream told its end, no report of such a seek is told.
//
// The end: every end of the stream (played or downloaded to its end, for want of video, nothing
// left to play because every record was refused, failed or went unanswered, a failed write, the
// player lost) is the kinds' to decide, once, in one step (endTold(), and for a download
// finished(), hold from it on), which ends every seek's wait before the end is told (endWaits):
// the starts of every record channel but the current one are cut, a switch waiting for a
// record's link stops waiting, and the seeks waiting for an answer on each channel end (-601),
// as does every later seek of those channels. The record the end came from (the one the range
// reached last: played, or passed over as one that cannot be played) is not opened or sought
// again: a seek into it is refused (-601) before anything moves. A range playback sought
// elsewhere after its end plays again, telling nothing (the channels such a seek opens are not
// the end's to cut); a download, once over (finished()), opens no record any more: a switch
// under way closes what it opened, and the download refuses every seek. An application's seek
// whose record is not made current once the end came returns -601, as does one that began before
// the end and has not yet looked for its record when the end comes (seekStream looks at the end
// once its pass has begun).
//
// A current record whose link breaks or that stops sending mid-play is the kinds' to tell
// (channelFailed): the playback tells it and goes on with the next record, the download tells
// it once and stops there so that it can be resumed.
//
// A record counts as opened once its media link is up (its channel's connected state); a link
// that fails, or that is not up within the record wait, makes the record one that cannot be
// opened, as does a seek that fails or goes unanswered. A record channel's failure is noted
// whether or not it is current: the one ahead that broke while it waited is opened again when
// its turn comes (a current one that fails is the kinds' to tell, as before). A record passed
// over (ended or failed) is not picked again until a seek.
//
// Tear-down: stopStream clears the searching flag and refuses new timer starts, stops each
// timer and waits for a running call (every loop checks the stopping flag), stops every
// channel, then the player channel. A stopped channel is freed once nothing holds it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "Base/ThreadAnnotations.h"
#include "Base/Timer.h"
#include "MultiRecordList.h"
#include "SdkTestHooks.h"
#include "IStreamCollectionInterface.h"

namespace Ostrel {
namespace NorixSdk {

// The parts of a multi-record URL ("dvsid", "Cameras", "starttime", "stoptime", optional
// "kelid"); false when one that is required is missing or unreadable.
struct MultiRecordUrl {
    uint32_t centreId = 0;
    uint32_t dvsId = 0;
    uint32_t camera = 0;
    uint32_t kelId = 0;
    uint64_t startTime = 0;  // seconds since 1970
    uint64_t endTime = 0;

    bool parse(const std::string& url);
    // The record-file query over the whole range.
    std::string searchCondition() const;
    // The stream URL of one record file found by that query.
    std::string recordUrl(const std::string& fileUrl, const std::string& fileName) const;
};

class MultiStreamCollectionInterface : public IStreamCollectionInterface, public StreamListSwitcher {
public:
    // Records one search's list holds at most, whatever total the platform states: a bound on
    // memory (a year of records a minute long is about half of it).
    static constexpr uint64_t kMaxSearchRecords = 1000000;
    // Bytes one search's list holds at most (StreamListSwitcher::bytes), whatever its records'
    // fields: a million records of the longest fields would take about 0.5 GiB.
    static constexpr size_t kMaxSearchBytes = size_t(64) << 20;
    // Empty pages in a row that end a search: a platform that answers with nothing for ever.
    static constexpr uint64_t kMaxEmptyPages = 1000;

    MultiStreamCollectionInterface(NORIX_HWND window, bool usePlayer);
    ~MultiStreamCollectionInterface() override;

    void streamHandler(const StreamChannel* channel, const Base::MediaPackage* package) override;
    void statusHandler(const StreamChannel* channel, const StreamState& state) override;
    CmdResponse::ErrorInfo startStream(const std::string& url, const UserPtr& user, const StreamCallbacks& callbacks,
                                       const NORIX_RECT* rect, int rectArg) override;
    CmdResponse::ErrorInfo stopStream() override;
    void stopRequested() override;
    int seekStream(int seekType, int64_t seconds, int64_t milliseconds) override;
    StreamChannel* streamChannel() override { return m_current.load(); }
    void stopStreamChannel() override {
        if (const std::shared_ptr<StreamChannel> c = currentRef()) {
            SdkTestHooks::instance()->run(SdkTestHooks::DownloadEnd, playHandle(), 3);
            c->stop();
        }
    }
    // False for an empty position; else kept for the search (records ending before the time
    // are skipped, the one holding it is told the position) and the first locate (the record
    // holding it is resumed, from the time). `recordBegan` is the time (s) of the first frame
    // written of the record that holds the position: before `time`, that record may be one
    // ending in the position's second; not before it (the default: unknown), such records are
    // taken as wholly written.
    bool setBrokenPos(uint32_t sequence, uint64_t time, uint64_t recordBegan = ~uint64_t(0));

    // The range in seconds since 1970.
    uint64_t rangeStart() const { return m_url.startTime; }
    uint64_t rangeEnd() const { return m_url.endTime; }
    // The stream channels open now (the current record's, the one ahead, those being left).
    size_t openChannels();

protected:
    // The first half of stopStream, once: the search, the locate and switch steps and every
    // channel stop (the player channel is left). Later calls return at once.
    void stopChannels();
    // A channel reported the end of its stream: on to the next record when it is the current one.
    void channelEnded(const StreamChannel* channel);
    // Every state of a record channel comes here first (the kinds' statusHandler): notes its
    // media link (up or failed) for the switch that waits for it.
    void noteState(const StreamChannel* channel, const StreamState& state);
    // True when no record follows the end of this channel (the list is complete and holds
    // nothing at or after that time).
    bool isLastRecord(const StreamChannel* channel) const;
    // The current channel, for comparing only (it may be closed at any moment).
    StreamChannel* current() const { return m_current.load(); }
    // The current channel, held: it stays usable (though maybe stopped) as long as the result.
    std::shared_ptr<StreamChannel> currentRef() const;
    // A channel was stopped and is about to go: the kinds forget what they knew of it (the
    // next channel may be made at the same address). No notice of it runs or will run.
    virtual void channelClosed(const StreamChannel*) {}
    // The locate step found nothing more to play (no record, or none after those refused, failed
    // or unanswered; or the last record ended while the search was still under way, its end of
    // file unable to tell then that it was the last): the kinds decide and tell their one end.
    virtual void reportEndOfStream() = 0;
    // The current channel reported the end of its stream and no record follows it (the
    // list is complete). Its end of file may come before or after this.
    virtual void lastRecordEnded(const StreamChannel*) {}
    // The stream is over for good (its end was decided): no switch opens a record any more,
    // whatever asked for it (a seek that came in beside the end), and a switch that opened one
    // while the end came closes every record channel it finds once it has made its record
    // current (the end's look is made again under the switch lock).
    virtual bool finished() const { return false; }
    // Once finished() holds: every record channel but the current one (which the end stops
    // itself) is closed, on the switch timer and under the switch lock, after any switch under
    // way. Together with the switch's own look, no record link outlives the end.
    void closeRecords();
    // At the end, whatever ended the stream (once endTold() or finished() holds): every wait of
    // a seek ends, and the record the end came from is not sought again (see the top of this
    // file). Waits for nothing; any thread.
    void endWaits();
    // Seconds of a channel's record times (the channel gives ms).
    static uint64_t channelStart(StreamChannel* channel);
    static uint64_t channelEnd(StreamChannel* channel);
    // Moves the player to `ms` from the range's start and empties it, once a record has been
    // sought for a seek (the answer came).
    virtual void movePlayer(int64_t ms);
    // Whether a state of a record channel means its stream is over without its end (a broken
    // link, no data, closed or limited by the platform).
    static bool isFailure(const StreamState& state);
    // The current channel failed mid-play (isFailure): the range goes on with the record after
    // it, or ends when none follows. A channel that is not (or no longer) current is ignored.
    void channelFailed(const StreamChannel* channel);
    // The two above: on to the record after the current one, or the end.
    void moveOn(const StreamChannel* channel, bool failed);
    // Whether a seek now is handed to the switch timer instead of waiting on the calling thread:
    // it is made from a media handler (of any stream), or from a callback of this handle
    // (whichever thread runs it: a state told by the range's timers, the player's threads).
    bool seekDeferred() const;
    // The stream's end was decided: no report of a switch reaches the application after it
    // (a record that became current is still answered to the kinds, which tell nothing of it).
    virtual bool endTold() const { return false; }

private:
    using Pick = StreamListSwitcher::Pick;
    // Where a record channel's media link stands.
    enum Link { LinkPending, LinkUp, LinkFailed };
    // A record's stream channel; a null channel: its stream could not be opened (`failure`).
    struct OpenRecord {
        Pick record;
        std::shared_ptr<StreamChannel> channel;
        CmdResponse::ErrorInfo failure;
        Link link = LinkPending;
        bool started = false;  // its start returned: a stop may cut what it waits for
        // Opened ahead, its start made on the ahead timer: closed before that start returned, it
        // is cut only, and the timer stops it once its start has returned.
        bool ahead = false;
        // Entered once the end had come (a range playback sought again after its end): not one
        // of the channels whose waits the end ends.
        bool afterEnd = false;
        // Reached by the end (endWaits): a switch waiting for its link stops waiting.
        bool ended = false;
    };
    // What a switch tells once its lock is let go.
    struct Report {
        enum Kind { Connected, Failed, NoData, End } kind = End;
        std::shared_ptr<StreamChannel> channel;  // Connected
        int code = 0;                            // Failed
        std::string text;
    };
    void queueReport(Report report);
    // Hands the queued reports over, in order, unless another thread does already.
    void deliverReports();
    // One record of a switch, under m_switchLock: true when the record could not be played and
    // the next one is to be tried (`record` and `t` are then that one's), after the reports of
    // this one have gone out.
    bool switchLocked(Pick& record, uint64_t& t, bool sought) REQUIRES(m_switchLock);
    // The channels collected for closing, taken to be stopped once m_switchLock is let go.
    std::vector<OpenRecord> takeClosing() REQUIRES(m_switchLock);
    // Waits until the record's media link is up or failed, the wait runs out or the stream
    // stops; the failure when it is not up.
    CmdResponse::ErrorInfo waitForLink(const Pick& record);
    // Forgets a record's channel and collects it for closing (m_closing).
    void dropRecord(const Pick& record) REQUIRES(m_switchLock);


    void startSearch();
    // Stops and frees the channels of earlier searches, except the one playing.
    void freeOldChannels();
    void stopSearch();
    void restartSearch();
    void search(unsigned long);
    void locate(unsigned long);
    void switchTimer(unsigned long);
    void aheadTimer(unsigned long);
    void startLocate();
    // `sought`: an application's seek handed over (see switchTo); `seeks`: the seeks counted
    // when the switch was decided (kAnySeek: now).
    void startSwitch(const Pick& record, uint64_t t, bool sought = false, uint64_t seeks = kAnySeek);
    // A locate or switch asked for while one runs is not dropped: the running call goes
    // round once more when it ends (a short record can end before the switch to it returns).
    struct RepeatableCall {
        explicit RepeatableCall(const char* name) : timer(name) {}
        Base::Timer timer;
        bool running = false;  // under m_timerLock
        bool again = false;
    };
    void askLocked(RepeatableCall& call, void (MultiStreamCollectionInterface::*body)(unsigned long))
        REQUIRES(m_timerLock);
    bool goAgain(RepeatableCall& call);
    void locateOnce();
    // `sought`: the switch is the application's seek, which moves the player even to the
    // record's first second (a record reached by playing on continues in the player). A record
    // whose stream cannot be opened is told and passed over for the next one: on this thread
    // when `walk` (the range's own timers), else on the switch timer (an application's seek).
    // `seeks`: the seeks counted when the switch was asked for; a seek since then decides
    // instead (kAnySeek: no such check).
    static constexpr uint64_t kAnySeek = ~uint64_t(0);
    int switchTo(Pick record, uint64_t t, bool sought = false, bool walk = true, uint64_t seeks = kAnySeek);
    // The record's channel, to play now: the one open already, or opened now, given once its
    // media link is up (null when it cannot be; its failure then in `failure`, once: a record is
    // tried once).
    std::shared_ptr<StreamChannel> openRecord(const Pick& record, const StreamListSwitcher::Item& item,
                                              CmdResponse::ErrorInfo* failure) REQUIRES(m_switchLock);
    // Asks the ahead timer to open the record that follows `item` (the current one), when the
    // list names it already.
    void askAhead(const StreamListSwitcher::Item& item) REQUIRES(m_switchLock);
    // The ahead timer's step: opens `record` unless it is open (or failed) already, the stream
    // is stopping or over. Takes no lock across the start.
    void openAheadOnce(const Pick& record, const StreamListSwitcher::Item& item, uint64_t forGen);
    // Collects every open channel but `keep` and `keep2` for closing (m_closing).
    void closeChannelsBut(const StreamChannel* keep, const StreamChannel* keep2) REQUIRES(m_switchLock);
    void closeChannels(std::vector<OpenRecord>& records);
    void setCurrent(const std::shared_ptr<StreamChannel>& channel, const Pick& record) REQUIRES(m_switchLock);
    // The record playing stays current after a seek (sought in place, or nothing else to play):
    // its end counts again.
    void currentStands();
    // The range reached a record: made current, or passed over as one that cannot be played.
    void noteReached(const Pick& record);
    // After the end: whether a seek to `milliseconds` from the range's start lies in the record
    // the end came from (the last one the range reached, played or passed over), which a seek
    // after the end does not open or seek again, until a seek elsewhere made the range play again.
    bool soughtIntoEnd(int64_t milliseconds) const;
    CmdResponse::ErrorInfo seekInside(StreamChannel* channel, uint64_t t, bool playerSeek);
    void stopTimers();
    // Cuts the start of every record channel whose start has not returned (without waiting).
    void cancelStarts();

    MultiRecordUrl m_url;
    std::atomic<StreamChannel*> m_current{nullptr};
    // m_currentRef, m_currentPick; a seek's new pass (time, records passed over, m_seeks) against
    // a record's end moving the range on.
    mutable std::mutex m_currentLock;
    std::shared_ptr<StreamChannel> m_currentRef;
    Pick m_currentPick;
    // m_seeks when the current channel became current, or stood after a seek: an end of the
    // channel while a later seek decides is not its to act on.
    uint64_t m_currentSeeks = 0;
    // The record the range reached last (made current, or passed over as one that cannot be
    // played), and at the end the one the end came from (under m_currentLock).
    std::optional<Pick> m_lastReached;
    std::optional<Pick> m_endRecord;
    Base::AnnotatedMutex m_switchLock;
    Pick m_currentRecord GUARDED_BY(m_switchLock);
    // Switch steps and seeks begun, for switchTo: a seek from a media handler counts without
    // the lock.
    std::atomic<uint64_t> m_switches{0};
    std::atomic<uint64_t> m_seeks{0};  // seeks begun
    // Channels taken out of m_open under m_switchLock, stopped once it is let go.
    std::vector<OpenRecord> m_closing GUARDED_BY(m_switchLock);

    Base::AnnotatedMutex m_channelsLock ACQUIRED_AFTER(m_switchLock, m_timerLock);
    std::vector<OpenRecord> m_open GUARDED_BY(m_channelsLock);  // a few: current, ahead, being left
    std::condition_variable m_linkChanged;  // a link noted, or the stop (with m_channelsLock)

    std::mutex m_reportLock;
    std::deque<Report> m_reports;  // under m_reportLock
    bool m_delivering = false;     // under m_reportLock
    // Set when the stream is freed: a timer call whose callback stopped the stream (and so
    // freed it on the call's own thread) sees it and touches nothing more.
    const std::shared_ptr<std::atomic<bool>> m_gone = std::make_shared<std::atomic<bool>>(false);

    std::atomic<uint64_t> m_currentTime{0};  // seconds
    Base::Timer m_searchTimer{"SearchMultiRecordTimer"};
    RepeatableCall m_locate{"CheckRecordResultTimer"};
    RepeatableCall m_switch{"SwitchStreamTimer"};
    RepeatableCall m_ahead{"OpenAheadTimer"};
    // Timer starts against stopping; m_locate, m_switch, m_switchTarget, m_switchTime.
    Base::AnnotatedMutex m_timerLock;
    Pick m_switchTarget GUARDED_BY(m_timerLock);
    bool m_switchPending GUARDED_BY(m_timerLock) = false;
    bool m_switchSought GUARDED_BY(m_timerLock) = false;
    bool m_closePending GUARDED_BY(m_timerLock) = false;  // closeRecords asked the switch timer
    uint64_t m_switchSeeks GUARDED_BY(m_timerLock) = 0;  // m_seeks when the switch was asked for
    uint64_t m_switchTime GUARDED_BY(m_timerLock) = 0;
    // The record the ahead timer opens next (m_aheadPending: asked for and not taken yet).
    Pick m_aheadTarget GUARDED_BY(m_timerLock);
    StreamListSwitcher::Item m_aheadItem GUARDED_BY(m_timerLock);
    bool m_aheadPending GUARDED_BY(m_timerLock) = false;
    uint64_t m_aheadFor GUARDED_BY(m_timerLock) = 0;  // m_currentGen when it was asked for
    // Records made current so far: a record ahead asked for before the latest one became current
    // is not opened (it may lie behind the current one by now).
    std::atomic<uint64_t> m_currentGen{0};
    std::atomic<bool> m_searching{false};
    std::atomic<bool> m_stopping{false};
    bool m_stopped = false;

    // Whether a record [start, end) (s) may hold the broken position.
    bool holdsBreak(uint64_t start, uint64_t end) const;

    bool m_brokenPending = false;
    uint32_t m_brokenSequence = 0;
    uint64_t m_brokenTime = 0;    // seconds
    uint64_t m_brokenBegan = 0;   // seconds: the first frame of the record holding the break
    std::atomic<bool> m_locatingBreak{false};  // until the first switch, the locate resumes
};

}  // namespace NorixSdk
}  // namespace Ostrel
