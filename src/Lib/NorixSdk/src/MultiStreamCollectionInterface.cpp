#include "MultiStreamCollectionInterface.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "Base/Log.h"
#include "Base/Time.h"
#include "Base/URI.h"
#include "MediaHandlerScope.h"
#include "PlaybackFeed.h"
#include "RecordFileQuery.h"
#include "SdkFrame.h"
#include "SdkTestHooks.h"
#include "ViewerKitBinding.h"

namespace Ostrel {
namespace NorixSdk {

using Base::MediaPackage;

namespace {

constexpr unsigned kSeekTimeoutMs = 10000;
// The code of a seek whose answer did not come in time.
constexpr int kNoAnswer = -602;
constexpr int kPageLimit = 50;

bool readTime(const Base::URI& uri, const char* name, uint64_t& seconds) {
    Base::URI::Value v;
    if (!uri.getParameter(name, v)) return false;
    Base::Time t;
    if (!t.parseNORIXTimeString(v.readString())) return false;
    seconds = t.makeTime() / 1000;
    return true;
}

std::string timeText(uint64_t seconds) { return Base::Time(seconds * 1000).buildNORIXTimeString(); }

uint64_t recordSeconds(const NORIX_SDK_Time& t) {
    return Base::Time(int(t.year), int(t.month), int(t.day), int(t.hour), int(t.minute), int(t.second)).makeTime() /
           1000;
}

}  // namespace

// ---- MultiRecordUrl ----------------------------------------------------------------------------

bool MultiRecordUrl::parse(const std::string& url) {
    Base::URI uri("VDR", "local", 0);
    if (!uri.parse(url)) return false;
    Base::URI::Value dvs, cameras;
    if (!uri.getIdentifier("dvsid", dvs) || !uri.getIdentifier("Cameras", cameras)) return false;
    if (!dvs.readUint32(dvsId) || !cameras.readUint32(camera)) return false;
    if (!readTime(uri, "starttime", startTime) || !readTime(uri, "stoptime", endTime)) return false;
    Base::URI::Value kel;
    kelId = uri.getIdentifier("kelid", kel) ? kel.readUint32() : 0;
    centreId = uri.getCenterId();
    return true;
}

std::string MultiRecordUrl::searchCondition() const {
    Base::URI c("VDR", centreId);
    c.addIdentifier("dvsid", Base::URI::Value(dvsId));
    c.addIdentifier("Storages", Base::URI::Value("ALL"));
    c.addIdentifier("Cameras", Base::URI::Value(camera));
    c.addParameter("Camera", Base::URI::Value(camera));
    c.addIdentifier("csid", Base::URI::Value(0));
    c.addParameter("starttime", Base::URI::Value(timeText(startTime)));
    c.addParameter("stoptime", Base::URI::Value(timeText(endTime)));
    c.addParameter("TriggerType", Base::URI::Value(0));
    c.addParameter("LimitCount", Base::URI::Value(kPageLimit));
    if (kelId != 0) c.addIdentifier("kelid", Base::URI::Value(kelId));
    return c.toString();
}

std::string MultiRecordUrl::recordUrl(const std::string& fileUrl, const std::string& fileName) const {
    Base::URI u("VDR", "local", 0);
    u.parse(fileUrl);
    u.setCenterId(centreId);
    u.addParameter("filename", Base::URI::Value(fileName));
    u.addIdentifier("dvsid", Base::URI::Value(dvsId));
    u.addIdentifier("Cameras", Base::URI::Value(camera));
    if (kelId != 0) u.addIdentifier("kelid", Base::URI::Value(kelId));
    return u.toString();
}

// ---- MultiStreamCollectionInterface ------------------------------------------------------------

MultiStreamCollectionInterface::MultiStreamCollectionInterface(NORIX_HWND window, bool usePlayer)
    : IStreamCollectionInterface(window, usePlayer) {}

MultiStreamCollectionInterface::~MultiStreamCollectionInterface() {
    // Every channel stopped; each is freed with the last reference to it.
    MultiStreamCollectionInterface::stopStream();
    m_gone->store(true);
}

uint64_t MultiStreamCollectionInterface::channelStart(StreamChannel* channel) { return channel->startTime() / 1000; }
uint64_t MultiStreamCollectionInterface::channelEnd(StreamChannel* channel) { return channel->endTime() / 1000; }

size_t MultiStreamCollectionInterface::openChannels() {
    Base::LockGuard lk(m_channelsLock);
    size_t n = 0;
    for (const OpenRecord& r : m_open) n += r.channel != nullptr;
    return n;
}

std::shared_ptr<StreamChannel> MultiStreamCollectionInterface::currentRef() const {
    std::lock_guard<std::mutex> lk(m_currentLock);
    return m_currentRef;
}

void MultiStreamCollectionInterface::setCurrent(const std::shared_ptr<StreamChannel>& channel, const Pick& record) {
    {
        std::lock_guard<std::mutex> lk(m_currentLock);
        m_currentRef = channel;
        m_currentPick = record;
        m_lastReached = record;
        // Played again after the end (a range playback sought elsewhere): its records may all be
        // sought again.
        if (endTold()) m_endRecord.reset();
        m_current.store(channel.get());
        m_currentSeeks = m_seeks.load();
        ++m_currentGen;
    }
    m_currentRecord = record;
}

void MultiStreamCollectionInterface::noteReached(const Pick& record) {
    std::lock_guard<std::mutex> lk(m_currentLock);
    m_lastReached = record;
}

bool MultiStreamCollectionInterface::soughtIntoEnd(int64_t milliseconds) const {
    if (!endTold()) return false;
    Pick end;
    {
        std::lock_guard<std::mutex> lk(m_currentLock);
        if (!m_endRecord) return false;
        end = *m_endRecord;
    }
    Item item;
    if (!StreamListSwitcher::item(end, &item)) return false;
    // The seconds a seek of the record in place takes (its end's second too).
    const int64_t t = int64_t(m_url.startTime) + milliseconds / 1000;
    const uint64_t at = t < 0 ? 0 : uint64_t(t);
    return item.start <= at && at <= item.end;
}

void MultiStreamCollectionInterface::currentStands() {
    std::lock_guard<std::mutex> lk(m_currentLock);
    m_currentSeeks = m_seeks.load();
}

bool MultiStreamCollectionInterface::setBrokenPos(uint32_t sequence, uint64_t time, uint64_t recordBegan) {
    if (sequence == 0 && time == 0) return false;
    m_brokenSequence = sequence;
    m_brokenTime = time;
    m_brokenBegan = recordBegan < time ? recordBegan : time;
    m_brokenPending = true;
    return true;
}

bool MultiStreamCollectionInterface::holdsBreak(uint64_t start, uint64_t end) const {
    // A record that began before the break's second and ends in it still holds frames of that
    // second when the break's own record began before it (its frames run on past its end).
    return start < m_brokenTime && (m_brokenTime < end || (m_brokenTime == end && m_brokenBegan < m_brokenTime));
}

CmdResponse::ErrorInfo MultiStreamCollectionInterface::startStream(const std::string& url, const UserPtr& user,
                                                                   const StreamCallbacks& callbacks,
                                                                   const NORIX_RECT* rect, int rectArg) {
    // Without a player channel the stream still runs (raw data, no picture).
    IStreamCollectionInterface::startStream(url, user, callbacks, rect, rectArg);
    if (!m_url.parse(url)) return CmdResponse::ErrorInfo(uint32_t(kBadUrl), "");
    StreamListSwitcher::init(m_url.startTime, m_url.endTime);
    m_currentTime.store(m_brokenPending ? m_brokenTime : m_url.startTime);
    m_locatingBreak.store(m_brokenPending);
    startSearch();
    startLocate();
    return CmdResponse::ErrorInfo();
}

void MultiStreamCollectionInterface::stopTimers() {
    m_searchTimer.stopAndWait();
    m_locate.timer.stopAndWait();
    m_switch.timer.stopAndWait();
    m_ahead.timer.stopAndWait();
}

CmdResponse::ErrorInfo MultiStreamCollectionInterface::stopStream() {
    stopChannels();
    return IStreamCollectionInterface::stopStream();
}

void MultiStreamCollectionInterface::stopRequested() {
    // The search and locate loops end, no timer starts, a switch waiting for a link stops
    // waiting and a record's start waiting for the platform's answer fails at once; the
    // channels are stopped by the stop proper.
    m_stopping.store(true);
    m_searching.store(false);
    cancelStarts();
}

void MultiStreamCollectionInterface::cancelStarts() {
    // Every channel of the list: a record enters it before its start, and none enters once
    // m_stopping is seen under the lock, so no start is missed.
    std::vector<std::shared_ptr<StreamChannel>> channels;
    {
        Base::LockGuard lk(m_channelsLock);
        // Started ones too: a record's seek waiting for its answer returns at once.
        for (const OpenRecord& r : m_open)
            if (r.channel) channels.push_back(r.channel);
        m_linkChanged.notify_all();
    }
    // Outside the lock; waits for nothing.
    for (const std::shared_ptr<StreamChannel>& c : channels) c->cancelStart();
}

void MultiStreamCollectionInterface::stopChannels() {
    {
        Base::LockGuard lk(m_timerLock);
        if (m_stopped) return;
        m_stopped = true;
        // No timer starts from here on; every loop of the three sees the flag.
        m_stopping.store(true);
    }
    m_searching.store(false);
    SdkTestHooks::instance()->run(SdkTestHooks::MultiRecordStopping, playHandle());
    // A record's start waiting for the platform's answer fails at once: the switch that runs it
    // (which stopTimers waits for) ends without waiting that answer out.
    cancelStarts();
    std::vector<std::shared_ptr<StreamChannel>> started;
    {
        // A switch waiting for a record's link or a seek's answer stops waiting: the link wait
        // sees the flag, a stopped channel fails its seek at once. A channel whose start is
        // still under way is stopped below, once that start has returned.
        Base::LockGuard lk(m_channelsLock);
        for (const OpenRecord& r : m_open)
            if (r.channel && r.started) started.push_back(r.channel);
        m_linkChanged.notify_all();
    }
    // Outside the lock: a stop waits for the channel's handlers, which note states under it.
    for (const std::shared_ptr<StreamChannel>& c : started) c->stop();
    started.clear();
    // A running search, locate or switch ends (a channel start under way finishes first);
    // only then are the channels stopped and freed, so none is started after its stop.
    stopTimers();
    std::vector<OpenRecord> all;
    {
        Base::LockGuard lk(m_channelsLock);
        all.swap(m_open);
    }
    closeChannels(all);
    std::lock_guard<std::mutex> lk(m_currentLock);
    m_currentRef.reset();
    m_current.store(nullptr);
}

void MultiStreamCollectionInterface::closeChannels(std::vector<OpenRecord>& records) {
    // After its stop the stream library calls nothing of a channel any more; it is freed when
    // the last call that holds it lets it go.
    for (OpenRecord& r : records) {
        if (!r.channel) continue;
        if (r.ahead && !r.started) {
            // Its start still runs on the ahead timer, which stops it once that start returns:
            // cut now, so that it returns at once.
            r.channel->cancelStart();
            continue;
        }
        r.channel->stop();
        channelClosed(r.channel.get());
    }
    records.clear();
}

void MultiStreamCollectionInterface::closeChannelsBut(const StreamChannel* keep, const StreamChannel* keep2) {
    Base::LockGuard lk(m_channelsLock);
    std::vector<OpenRecord> held;
    for (OpenRecord& r : m_open) {
        const bool kept = r.channel && (r.channel.get() == keep || r.channel.get() == keep2);
        if (kept)
            held.push_back(std::move(r));
        else if (r.channel)
            m_closing.push_back(std::move(r));
    }
    m_open.swap(held);
}

std::vector<MultiStreamCollectionInterface::OpenRecord> MultiStreamCollectionInterface::takeClosing() {
    std::vector<OpenRecord> closing;
    closing.swap(m_closing);
    return closing;
}

void MultiStreamCollectionInterface::startSearch() {
    {
        Base::LockGuard lk(m_timerLock);
        if (m_stopping.load() || m_searchTimer.isCalled()) return;
        // A new search starts over: its pages alone make the list, and the channels of the
        // previous one go (the current one plays on until a switch).
        StreamListSwitcher::reset();
        m_searching.store(true);
        m_searchTimer.start(Base::Timer::Callback(&MultiStreamCollectionInterface::search, this), 0, 0, 0, 60000);
    }
    freeOldChannels();
}

void MultiStreamCollectionInterface::freeOldChannels() {
    // Under the switch lock: a switch opens only a record of the latest search (its list is
    // the new one already), so every channel but the one playing belongs to the searches before.
    std::vector<OpenRecord> closing;
    {
        Base::LockGuard sk(m_switchLock);
        closeChannelsBut(m_current.load(), nullptr);
        closing = takeClosing();
    }
    closeChannels(closing);
    SdkTestHooks::instance()->run(SdkTestHooks::MultiRecordChannels, playHandle(), openChannels());
}

void MultiStreamCollectionInterface::stopSearch() {
    m_searching.store(false);
    m_searchTimer.stopAndWait();
}

void MultiStreamCollectionInterface::restartSearch() {
    stopSearch();
    startSearch();
}

void MultiStreamCollectionInterface::search(unsigned long) {
    // Held for the call: a stop from a callback meanwhile frees the stream only after it.
    const auto self = hold();
    if (!self) return;
    RecordFileQueryTable* table = RecordFileQueryTable::instance();
    const uint32_t handle = table ? table->add(m_user, m_url.searchCondition()) : 0;
    std::shared_ptr<RecordFileQuery> query = handle ? table->find(handle) : nullptr;
    uint32_t total = 0;
    const int opened = query ? query->create(&total) : -1;
    if (opened != 0) {
        if (table && handle) table->remove(handle);
        Base::logwarn("Query Fail with ErrCode %d\r\n", opened);
        StreamListSwitcher::addPage({}, true);
        return;
    }
    std::unique_ptr<NORIX_SDK_RecordFileInfos> page(new NORIX_SDK_RecordFileInfos);
    // The list is read to its end mark or a failed fetch. Only a platform that sends pages
    // without the end mark for ever is cut: a stated total bounds the pages (each brings a
    // record; one more may close the list; an empty page counts once the total is reached),
    // any list, its total stated or not (TotalCount is optional, 0 when absent), ends at the
    // records or the bytes one list may hold, and so many empty pages in a row end it too.
    const uint64_t maxPages = total != 0 ? uint64_t(total) + 1 : UINT64_MAX;
    SdkTestHooks* hooks = SdkTestHooks::instance();
    const uint64_t maxRecords = hooks->searchRecords(kMaxSearchRecords);
    const size_t maxBytes = hooks->searchBytes(kMaxSearchBytes);
    uint64_t pages = 0, records = 0, empties = 0;
    bool done = false;
    // One page's records; their texts keep their room from page to page.
    std::vector<Item> items;
    while (m_searching.load() && !done) {
        uint32_t endFlag = 0;
        size_t listed = 0;
        if (query->next(page.get(), &endFlag) != 0) {
            done = true;
        } else {
            done = endFlag == kRecordListEnded;
            empties = page->count == 0 ? empties + 1 : 0;
            if (page->count != 0 || (total != 0 && records >= total)) ++pages;
            const uint32_t count = uint32_t(std::min<uint64_t>(page->count, maxRecords - records));
            records += count;
            if (!done && pages >= maxPages) {
                Base::logwarn("record search: %llu pages, past the %u records stated, without the end mark; the list "
                              "ends there\r\n",
                              static_cast<unsigned long long>(pages), total);
                done = true;
            } else if (!done && records >= maxRecords) {
                Base::logwarn("record search: %llu records without the end mark, as many as one list holds; the list "
                              "ends there\r\n",
                              static_cast<unsigned long long>(records));
                done = true;
            } else if (!done && empties >= kMaxEmptyPages) {
                Base::logwarn("record search: %llu empty pages in a row without the end mark; the list ends there\r\n",
                              static_cast<unsigned long long>(empties));
                done = true;
            }
            if (items.size() < count) items.resize(count);
            for (uint32_t i = 0; i < count; ++i) {
                const NORIX_SDK_RecordFileInfo& f = page->files[i];
                Item& item = items[listed];
                item.start = recordSeconds(f.startTime);
                item.end = recordSeconds(f.stopTime);
                // Records wholly before the break are in the file already.
                if (m_brokenPending && item.end <= m_brokenTime && !holdsBreak(item.start, item.end)) continue;
                item.url.assign(f.url, strnlen(f.url, sizeof f.url));
                item.fileName.assign(f.fileName, strnlen(f.fileName, sizeof f.fileName));
                ++listed;
            }
        }
        items.resize(listed);
        // A search cut short (stopped, or a page that failed) still completes the list, so that
        // the locate step stops waiting for it.
        if (!StreamListSwitcher::addPage(items, done || !m_searching.load(), maxBytes)) {
            Base::logwarn("record search: %zu records in %zu bytes, as much as one list holds; the list ends there\r\n",
                          StreamListSwitcher::size(), StreamListSwitcher::bytes());
            done = true;
        }
        hooks->run(SdkTestHooks::MultiRecordListed, playHandle(), StreamListSwitcher::bytes());
    }
    table->remove(handle);
}

void MultiStreamCollectionInterface::askLocked(RepeatableCall& call,
                                               void (MultiStreamCollectionInterface::*body)(unsigned long)) {
    if (m_stopping.load()) return;
    if (call.running) {
        call.again = true;
        return;
    }
    call.running = call.timer.start(Base::Timer::Callback(body, this), 0, 0, 0, 60000);
}

bool MultiStreamCollectionInterface::goAgain(RepeatableCall& call) {
    Base::LockGuard lk(m_timerLock);
    if (call.again && !m_stopping.load()) {
        call.again = false;
        return true;
    }
    call.running = call.again = false;
    return false;
}

void MultiStreamCollectionInterface::startLocate() {
    Base::LockGuard lk(m_timerLock);
    askLocked(m_locate, &MultiStreamCollectionInterface::locate);
}

void MultiStreamCollectionInterface::locate(unsigned long) {
    // A callback told from here may stop the stream: it is freed then, and nothing of it is
    // touched any more.
    const auto self = hold();
    if (!self) return;
    const std::shared_ptr<std::atomic<bool>> gone = m_gone;
    do {
        locateOnce();
        if (gone->load()) return;
    } while (goAgain(m_locate));
}

void MultiStreamCollectionInterface::locateOnce() {
    bool restarted = false;
    while (!m_stopping.load()) {
        const uint64_t t = m_currentTime.load();
        Pick found;
        // A resumed download starts in the record holding its break.
        const bool atBreak = m_locatingBreak.load();
        switch (atBreak ? lookupBreak(t, m_brokenBegan, &found) : lookup(t, &found)) {
        case Found:
            m_locatingBreak.store(false);
            // Asked again while the previous round switched to the record holding the time:
            // the switch does nothing then.
            switchTo(found, t);
            return;
        case Outside:
            // Searched once more over the whole range; still outside after that: nothing to play.
            if (restarted) return;
            restartSearch();
            restarted = true;
            break;
        case Wait:
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            break;
        case NoRecord: {
            // Queued in the order of the switches' reports: a failure a switch tells is never
            // told after the end.
            {
                Base::LockGuard lk(m_switchLock);
                queueReport(Report());
            }
            deliverReports();
            return;
        }
        }
    }
}

void MultiStreamCollectionInterface::startSwitch(const Pick& record, uint64_t t, bool sought, uint64_t seeks) {
    Base::LockGuard lk(m_timerLock);
    if (m_stopping.load()) return;
    m_switchTarget = record;
    m_switchPending = true;
    m_switchSought = sought;
    m_switchSeeks = seeks != kAnySeek ? seeks : m_seeks.load();
    m_switchTime = t;
    askLocked(m_switch, &MultiStreamCollectionInterface::switchTimer);
}

void MultiStreamCollectionInterface::closeRecords() {
    Base::LockGuard lk(m_timerLock);
    m_closePending = true;
    askLocked(m_switch, &MultiStreamCollectionInterface::switchTimer);
}

void MultiStreamCollectionInterface::endWaits() {
    {
        // The record the end came from: a seek into it is refused from now on.
        std::lock_guard<std::mutex> lk(m_currentLock);
        m_endRecord = m_lastReached;
    }
    // Under the channels' lock a switch's opening looks at endTold() as it enters a channel in
    // the list: every channel entered before the end is reached here, none entered after it (a
    // range playback sought elsewhere after its end: not the end's to end). A switch waiting for
    // the link of one of them stops waiting.
    std::vector<std::shared_ptr<StreamChannel>> all, others;
    {
        Base::LockGuard lk(m_channelsLock);
        for (OpenRecord& r : m_open) {
            if (!r.channel || r.afterEnd) continue;
            r.ended = true;
            all.push_back(r.channel);
            if (r.channel.get() != m_current.load()) others.push_back(r.channel);
        }
        m_linkChanged.notify_all();
    }
    // Outside the lock; waits for nothing. The current record's channel still carries play
    // controls (its end is the kinds' to stop).
    for (const std::shared_ptr<StreamChannel>& c : others) c->cancelStart();
    for (const std::shared_ptr<StreamChannel>& c : all) c->endSeeks();
}

void MultiStreamCollectionInterface::askAhead(const Item& item) {
    Pick next;
    if (m_stopping.load() || lookup(item.end, &next) != Found || next == m_currentRecord) return;
    Item ahead;
    if (!StreamListSwitcher::item(next, &ahead)) return;
    Base::LockGuard lk(m_timerLock);
    m_aheadTarget = next;
    m_aheadItem = std::move(ahead);
    m_aheadPending = true;
    m_aheadFor = m_currentGen.load();
    askLocked(m_ahead, &MultiStreamCollectionInterface::aheadTimer);
}

void MultiStreamCollectionInterface::aheadTimer(unsigned long) {
    // Held for the call: a stop meanwhile frees the stream only after it.
    const auto self = hold();
    if (!self) return;
    const std::shared_ptr<std::atomic<bool>> gone = m_gone;
    do {
        Pick record;
        Item item;
        bool pending;
        uint64_t forGen;
        {
            Base::LockGuard lk(m_timerLock);
            record = m_aheadTarget;
            item = m_aheadItem;
            pending = m_aheadPending;
            forGen = m_aheadFor;
            m_aheadPending = false;
        }
        if (pending && !m_stopping.load()) openAheadOnce(record, item, forGen);
        if (gone->load()) return;
    } while (goAgain(m_ahead));
}

void MultiStreamCollectionInterface::openAheadOnce(const Pick& record, const Item& item, uint64_t forGen) {
    // Asked for before another record became current: not the one ahead any more.
    if (m_stopping.load() || finished() || m_currentGen.load() != forGen) return;
    {
        Base::LockGuard lk(m_channelsLock);
        for (const OpenRecord& r : m_open)
            if (r.record == record) return;  // open already, or remembered as failed
    }
    StreamChannel* c = m_user->user.createStreamChannel(m_url.recordUrl(item.url, item.fileName),
                                                        StreamChannel::StreamType(collectionKind()), port(),
                                                        MediaDock::StreamTransferType_Default);
    // Not remembered: the switch tries it again when its turn comes, and tells what fails then.
    if (!c) return;
    OpenRecord opened;
    opened.record = record;
    opened.ahead = true;
    opened.channel.reset(c);
    if (m_brokenPending && holdsBreak(item.start, item.end)) c->setBrokenPos(m_brokenSequence, m_brokenTime);
    SdkTestHooks::instance()->run(SdkTestHooks::AheadStep, playHandle(), 0);
    bool entered = false;
    {
        // In the list before it starts: a stop, a switch elsewhere or the end that comes meanwhile
        // cuts its start. A record a switch opened meanwhile is left to that switch. A record
        // made current since the look above is made so before its switch closes the channels it
        // leaves (under this lock): entered before, this one is closed by that switch.
        Base::LockGuard lk(m_channelsLock);
        bool listed = false;
        for (const OpenRecord& r : m_open) listed = listed || r.record == record;
        if (!listed && !m_stopping.load() && !finished() && m_currentGen.load() == forGen) {
            opened.afterEnd = endTold();
            m_open.push_back(opened);
            entered = true;
        }
    }
    if (!entered) {
        c->stop();
        channelClosed(c);
        return;
    }
    const CmdResponse::ErrorInfo started = c->start(StreamChannel::StreamMode_Sync);
    SdkTestHooks::instance()->run(SdkTestHooks::AheadStep, playHandle(), started.ok() ? 1 : 2);
    bool mine = false;
    {
        Base::LockGuard lk(m_channelsLock);
        for (OpenRecord& r : m_open) {
            if (r.channel.get() != c) continue;
            mine = true;
            r.started = true;
            if (!started.ok()) {
                // Remembered without a channel: told when the range comes to it, not tried again
                // by this search. A switch waiting for its link stops waiting.
                r.channel.reset();
                r.failure = started;
                r.link = LinkFailed;
            }
            m_linkChanged.notify_all();
        }
    }
    // Closed while it started (its start was cut), or a start that failed: stopped here.
    if (!mine || !started.ok()) {
        c->stop();
        channelClosed(c);
    }
}

void MultiStreamCollectionInterface::switchTimer(unsigned long) {
    // As in locate: a callback told from here may free the stream.
    const auto self = hold();
    if (!self) return;
    const std::shared_ptr<std::atomic<bool>> gone = m_gone;
    do {
        Pick record;
        uint64_t t;
        bool pending, sought, close;
        uint64_t seeks;
        {
            Base::LockGuard lk(m_timerLock);
            record = m_switchTarget;
            t = m_switchTime;
            pending = m_switchPending;
            sought = m_switchSought;
            seeks = m_switchSeeks;
            close = m_closePending;
            m_switchPending = m_switchSought = m_closePending = false;
        }
        if (close && !m_stopping.load()) {
            // After the switch under way, if any: what it opened is in the list by now. The
            // current channel was stopped by the end; its handler may still be telling it.
            std::vector<OpenRecord> closing;
            {
                Base::LockGuard sk(m_switchLock);
                closeChannelsBut(m_current.load(), nullptr);
                closing = takeClosing();
            }
            closeChannels(closing);
        }
        if (pending && !m_stopping.load()) switchTo(record, t, sought, true, seeks);
        if (gone->load()) return;
    } while (goAgain(m_switch));
}

int MultiStreamCollectionInterface::switchTo(Pick record, uint64_t t, bool sought, bool walk, uint64_t seeks) {
    // As in locate: a callback told from here may free the stream.
    const std::shared_ptr<std::atomic<bool>> gone = m_gone;
    uint64_t mine = 0;
    bool metEnd = false;
    for (;;) {
        bool again;
        std::vector<OpenRecord> closing;
        {
            Base::LockGuard lk(m_switchLock);
            // A switch or seek begun meanwhile (a seek from a callback told below) decides instead.
            if (mine != 0 && m_switches.load() != mine) return 0;
            // Asked for before the latest seek (a record's end, a seek handed over): stale.
            if (seeks != kAnySeek && m_seeks.load() != seeks) return 0;
            mine = ++m_switches;
            StreamChannel* const wasCurrent = m_current.load();
            again = switchLocked(record, t, sought);
            // The stream ended while this switch ran (the end does not wait for the switch
            // lock): whatever it opened is closed, the record it made current too; a current
            // record it left in place is the end's to stop. The end closes the channels of a
            // switch that was over before it came (closeRecords).
            if (finished()) {
                closeChannelsBut(m_current.load() == wasCurrent ? wasCurrent : nullptr, nullptr);
                again = false;
            }
            // An application's seek whose record was not made current once the end came (it
            // met the end, or failed after it): returns the end's code, since nothing can be
            // told after the end.
            if (!walk && m_current.load() == wasCurrent && (finished() || endTold())) metEnd = true;
            closing = takeClosing();
            // An application's seek hands the records after its target over to the range's
            // own thread: the seek returns once its target plays or is told.
            if (again && !walk) startSwitch(record, t);
        }
        // The channels left are stopped with the lock let go: a stop waits for the channel's
        // handlers, which may be calling in (a seek from the raw-data callback).
        closeChannels(closing);
        // What the switch has to tell goes out with the lock let go, after each record passed
        // over: the application hears of each as it happens, not once a run of them has ended.
        deliverReports();
        if (metEnd && !gone->load()) return NorixSdk::record(kNetwork, kStreamOver);
        if (gone->load() || !again || !walk || m_stopping.load()) return 0;
        sought = false;
    }
}

bool MultiStreamCollectionInterface::switchLocked(Pick& record, uint64_t& t, bool sought) {
    // Asked again for the record that plays already: nothing to do (a seek seeks it again).
    if (!sought && m_current.load() && record == m_currentRecord) {
        currentStands();
        return false;
    }
    if (m_stopping.load() || finished()) return false;
    CmdResponse::ErrorInfo failure;
    std::shared_ptr<StreamChannel> channel;
    bool seekFailed = false;
    if (sought && m_current.load() && record == m_currentRecord) {
        // A seek handed over inside the record playing: sought in place, as seekStream does.
        const std::shared_ptr<StreamChannel> c = currentRef();
        if (c) {
            const uint64_t start = channelStart(c.get()), end = channelEnd(c.get());
            const CmdResponse::ErrorInfo e = seekInside(c.get(), t < start ? start : t > end ? end : t, true);
            if (e.ok()) {
                currentStands();
                // The kinds answer it as a record that became current: the credit starts over.
                Report connected;
                connected.kind = Report::Connected;
                connected.channel = c;
                queueReport(std::move(connected));
                return false;
            }
            // Unanswered or refused: the record is left as one that cannot be played.
            failure = e;
            seekFailed = true;
            dropRecord(record);
        }
    }
    Item item;
    // A record found before a new search began belongs to the search before: the new
    // search's list will name it again, and the locate step finds it there.
    if (!StreamListSwitcher::item(record, &item)) return false;
    if (!seekFailed) channel = openRecord(record, item, &failure);
    if (channel) {
        // The channel becomes current only once it has been sought. Its own connected
        // state may come at any moment, and the kinds answer that state of the current
        // channel by asking for media: asked for before the seek, the record would come
        // from its start and then again from the sought point (a resumed download would
        // write that stretch twice). A resumed download's break may lie in its record's
        // end second (t == end).
        const uint64_t start = channelStart(channel.get()), end = channelEnd(channel.get());
        failure = start < t && t <= end ? seekInside(channel.get(), t, true) : seekInside(channel.get(), start, sought);
        if (failure.ok()) {
            SdkTestHooks::instance()->run(SdkTestHooks::RangeSeekStep, playHandle(), 1);
            setCurrent(channel, record);
            // The kinds answer a connected current channel by asking it for media.
            Report connected;
            connected.kind = Report::Connected;
            connected.channel = channel;
            queueReport(std::move(connected));
            // The switch away from every other record has succeeded: their channels go (a start
            // ahead still under way is cut).
            closeChannelsBut(channel.get(), nullptr);
            // Nothing ahead of a stream that ended meanwhile (switchTo closes this one). Opened
            // on the ahead timer, with no lock of the switch held: the connection above goes out
            // once this switch lets its lock go, whatever the platform makes the next record wait.
            if (!finished()) askAhead(item);
            return false;
        }
        // A seek that failed or went unanswered: the record cannot be played.
        dropRecord(record);
    }
    if (m_stopping.load()) return false;
    // No stream for this record: the application hears of it, and the range goes on with
    // the record after it (from its start), or ends when none is left. A media server that
    // took the link and never answered gets the no-data report of a record stream.
    Report failed;
    failed.kind = failure.signedCode() == kNoAnswer ? Report::NoData : Report::Failed;
    failed.code = int(failure.signedCode());
    failed.text = failure.text;
    queueReport(std::move(failed));
    {
        // Passed over now: its failure need not be remembered any more.
        Base::LockGuard ck(m_channelsLock);
        m_open.erase(std::remove_if(m_open.begin(), m_open.end(),
                                    [&](const OpenRecord& r) { return r.record == record && !r.channel; }),
                     m_open.end());
    }
    // Not picked again, whatever its times: a stop missing or not after its start would
    // otherwise name it as the next record after t once more.
    passOver(record);
    noteReached(record);
    if (t < item.end) t = item.end;
    m_currentTime.store(t);
    switch (lookup(t, &record)) {
    case Found:
        return true;  // the next record, with the lock let go in between
    case Outside:
    case Wait:
        startLocate();
        return false;
    case NoRecord:
        queueReport(Report());
        return false;
    }
    return false;
}

void MultiStreamCollectionInterface::queueReport(Report report) {
    std::lock_guard<std::mutex> lk(m_reportLock);
    m_reports.push_back(std::move(report));
}

void MultiStreamCollectionInterface::deliverReports() {
    const std::shared_ptr<std::atomic<bool>> gone = m_gone;
    std::unique_lock<std::mutex> lk(m_reportLock);
    // One thread hands them over at a time, so they come in order; a report queued from a
    // callback (a seek) goes out after the one being told.
    if (m_delivering) return;
    m_delivering = true;
    while (!m_reports.empty()) {
        Report r = std::move(m_reports.front());
        m_reports.pop_front();
        lk.unlock();
        // Nothing is told once the stream stops (a callback may have stopped it), and nothing
        // reaches the application after the end (a seek that went unanswered beside it); a
        // record that became current is still answered (the kinds tell nothing of it after
        // their end).
        if (!m_stopping.load() && (r.kind == Report::Connected || !endTold())) {
            switch (r.kind) {
            case Report::Connected:
                statusHandler(r.channel.get(),
                              StreamState(StreamState::StreamState_Connected, StreamState::StreamStateParam(), ""));
                break;
            case Report::Failed:
                raiseResult(NORIX_SDK_STATE_FAILED, r.code, r.text.c_str());
                break;
            case Report::NoData: {
                const unsigned waitMs = SdkTestHooks::instance()->recordWaitMs(kSeekTimeoutMs);
                StreamState::StreamStateParam p;
                p.noDataSince = (Base::Time::getSystemMilliSecond() - waitMs) / 1000 * 1000;
                char text[64];
                std::snprintf(text, sizeof text, "在%u秒内无视频数据", (waitMs + 999) / 1000);
                IStreamCollectionInterface::statusHandler(
                    nullptr, StreamState(StreamState::StreamState_RecordNoData, p, text));
                break;
            }
            case Report::End:
                reportEndOfStream();
                break;
            }
        }
        r.channel.reset();
        // The callback stopped the stream and freed it (on this thread): nothing more.
        if (gone->load()) return;
        lk.lock();
    }
    m_delivering = false;
}

CmdResponse::ErrorInfo MultiStreamCollectionInterface::waitForLink(const Pick& record) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(SdkTestHooks::instance()->recordWaitMs(kSeekTimeoutMs));
    Base::UniqueLock lk(m_channelsLock);
    CmdResponse::ErrorInfo failure(uint32_t(kCreateStreamFailed), "media link not made in time");
    m_linkChanged.wait_until(lk.native(), until, [&]() REQUIRES(m_channelsLock) {
        if (m_stopping.load()) return true;
        for (const OpenRecord& r : m_open) {
            if (r.record != record) continue;
            // Reached by the end (endWaits wakes this wait): the link is not waited for.
            if (r.link == LinkPending && !r.ended) return false;
            if (r.link == LinkFailed) failure = r.failure;
            return true;
        }
        return true;  // closed meanwhile (a new search)
    });
    for (const OpenRecord& r : m_open)
        if (r.record == record && r.link == LinkUp) return CmdResponse::ErrorInfo();
    return failure;
}

void MultiStreamCollectionInterface::dropRecord(const Pick& record) {
    Base::LockGuard lk(m_channelsLock);
    for (auto it = m_open.begin(); it != m_open.end();) {
        if (it->record == record && it->channel) {
            m_closing.push_back(std::move(*it));
            it = m_open.erase(it);
        } else {
            ++it;
        }
    }
}

bool MultiStreamCollectionInterface::isFailure(const StreamState& state) {
    const int n = int(state.streamState());
    return n == StreamState::StreamState_Failed || n == StreamState::StreamState_RecordNoData ||
           n == StreamState::StreamState_RecordConnectionLimit || n == StreamState::StreamState_RecordBandwidthLimit ||
           n == StreamState::StreamState_RecordStartFailed || n == StreamState::StreamState_RecordClosed;
}

bool MultiStreamCollectionInterface::seekDeferred() const {
    return MediaHandlerScope::inside() || calledFromCallback();
}

void MultiStreamCollectionInterface::noteState(const StreamChannel* channel, const StreamState& state) {
    SdkTestHooks::instance()->run(SdkTestHooks::MultiRecordState, playHandle(), uint64_t(state.streamState()));
    const bool up = int(state.streamState()) == StreamState::StreamState_Connected;
    const bool failed = isFailure(state);
    if (!up && !failed) return;
    {
        Base::LockGuard lk(m_channelsLock);
        for (OpenRecord& r : m_open) {
            if (r.channel.get() != channel) continue;
            if (up && r.link == LinkPending) r.link = LinkUp;
            if (failed) {
                r.link = LinkFailed;
                const StreamState::StreamStateParam& p = state.streamParam();
                const int code = p.resultCode != 0 ? p.resultCode : p.serverStatus;
                r.failure = CmdResponse::ErrorInfo(uint32_t(code != 0 ? code : int(kCreateStreamFailed)),
                                                   state.description());
            }
            m_linkChanged.notify_all();
        }
    }
}

std::shared_ptr<StreamChannel> MultiStreamCollectionInterface::openRecord(const Pick& record, const Item& item,
                                                                          CmdResponse::ErrorInfo* failure) {
    bool reopen = false;
    {
        Base::LockGuard lk(m_channelsLock);
        for (const OpenRecord& r : m_open) {
            if (r.record != record) continue;
            // The one ahead whose link broke while it waited is opened again now.
            if (r.channel && r.link == LinkFailed && r.started) {
                reopen = true;
                break;
            }
            *failure = r.failure;
            if (!r.channel || r.link == LinkUp) return r.channel;
            break;
        }
    }
    if (reopen) {
        dropRecord(record);
    } else {
        std::shared_ptr<StreamChannel> pending;
        {
            Base::LockGuard lk(m_channelsLock);
            for (const OpenRecord& r : m_open)
                if (r.record == record && r.channel) pending = r.channel;
        }
        // Opened ahead, its start or link still being made: the record is current once it is up.
        if (pending) {
            *failure = waitForLink(record);
            if (failure->ok()) return pending;
            dropRecord(record);
            return nullptr;
        }
    }
    OpenRecord opened;
    opened.record = record;
    StreamChannel* c = m_user->user.createStreamChannel(m_url.recordUrl(item.url, item.fileName),
                                                        StreamChannel::StreamType(collectionKind()), port(),
                                                        MediaDock::StreamTransferType_Default);
    if (!c) {
        opened.failure = CmdResponse::ErrorInfo(uint32_t(kCreateStreamFailed), getSdkErrorText(kCreateStreamFailed));
    } else {
        opened.channel.reset(c);
        if (m_brokenPending && holdsBreak(item.start, item.end)) c->setBrokenPos(m_brokenSequence, m_brokenTime);
        bool aheadCame = false;
        {
            // In the list before it starts: a stop or the end that comes meanwhile cuts it too.
            Base::LockGuard lk(m_channelsLock);
            if (m_stopping.load()) {
                m_closing.push_back(opened);
                return nullptr;
            }
            // Opened ahead since the look above: that one is waited for (this one never starts).
            for (const OpenRecord& r : m_open) aheadCame = aheadCame || r.record == record;
            opened.afterEnd = endTold();
            if (aheadCame)
                m_closing.push_back(opened);
            else
                m_open.push_back(opened);
        }
        if (aheadCame) return openRecord(record, item, failure);
        const CmdResponse::ErrorInfo started = c->start(StreamChannel::StreamMode_Sync);
        {
            Base::LockGuard lk(m_channelsLock);
            for (OpenRecord& r : m_open)
                if (r.channel.get() == c) r.started = true;
        }
        if (started.ok()) {
            *failure = waitForLink(record);
            if (failure->ok()) return opened.channel;
            dropRecord(record);
            opened.failure = *failure;
            opened.channel.reset();
            Base::LockGuard lk(m_channelsLock);
            m_open.push_back(opened);
            return nullptr;
        }
        dropRecord(record);
        opened.channel.reset();
        opened.failure = started;
    }
    // Remembered without a channel: the record is not tried again by this search.
    Base::LockGuard lk(m_channelsLock);
    bool listed = false;
    for (OpenRecord& r : m_open) {
        if (r.record != record) continue;
        r = opened;
        listed = true;
    }
    if (!listed) m_open.push_back(opened);
    *failure = opened.failure;
    return nullptr;
}

CmdResponse::ErrorInfo MultiStreamCollectionInterface::seekInside(StreamChannel* channel, uint64_t t,
                                                                  bool playerSeek) {
    // The media server is told the sought point in absolute seconds.
    const CmdResponse::ErrorInfo e = channel->sendSeekCmd(Kel::Protocol::ZRSSeek_ByTime, t,
                                                          SdkTestHooks::instance()->recordWaitMs(kSeekTimeoutMs));
    if (!e.ok()) return e;
    if (playerSeek && playerChannel() >= 0) movePlayer(int64_t(t > m_url.startTime ? (t - m_url.startTime) * 1000 : 0));
    return e;
}

void MultiStreamCollectionInterface::movePlayer(int64_t ms) { seekPlayer(playerChannel(), ms); }

void MultiStreamCollectionInterface::channelEnded(const StreamChannel* channel) { moveOn(channel, false); }

void MultiStreamCollectionInterface::channelFailed(const StreamChannel* channel) { moveOn(channel, true); }

void MultiStreamCollectionInterface::moveOn(const StreamChannel* channel, bool failed) {
    uint64_t t, seeks;
    {
        // Under the lock a seek begins its pass under: a seek either comes first, and the end
        // is not this one's to act on, or comes after the record is passed over and the time
        // moved, and starts its pass from there (the end of the last record is told before its
        // channel's end reaches here, and an application may seek at once).
        std::lock_guard<std::mutex> lk(m_currentLock);
        if (!m_currentRef || m_currentRef.get() != channel) return;
        // A seek begun since it became current decides where the range goes: the end (maybe
        // told again, or of the place the seek leaves) must not move the time past the seek's.
        seeks = m_seeks.load();
        if (m_currentSeeks != seeks) return;
        SdkTestHooks::instance()->run(SdkTestHooks::RangeSeekStep, playHandle(), 3);
        // Played (or failed: not played again in this pass), the record is behind: time moves
        // on past it, to where it is listed to end, whatever its listed times.
        passOver(m_currentPick);
        t = std::max(channelEnd(m_currentRef.get()), m_currentTime.load());
        m_currentTime.store(t);
    }
    SdkTestHooks::instance()->run(SdkTestHooks::RangeSeekStep, playHandle(), 4);
    Pick found;
    switch (lookup(t, &found)) {
    case Found:
        // Dropped by the switch when a seek came meanwhile.
        startSwitch(found, t, false, seeks);
        break;
    case Outside:  // the locate step searches again, on its own thread
    case Wait:
        startLocate();
        break;
    case NoRecord:
        if (!failed) {
            // The kinds report the end of the last record.
            lastRecordEnded(channel);
            break;
        }
        // In the order of the switches' reports: nothing is told after the end.
        {
            Base::LockGuard lk(m_switchLock);
            queueReport(Report());
        }
        deliverReports();
        break;
    }
}

bool MultiStreamCollectionInterface::isLastRecord(const StreamChannel* channel) const {
    const uint64_t t = const_cast<StreamChannel*>(channel)->endTime() / 1000;
    return lookup(t, nullptr) == NoRecord;
}

int MultiStreamCollectionInterface::seekStream(int seekType, int64_t, int64_t milliseconds) {
    if (seekType != Kel::Protocol::ZRSSeek_ByTime) return record(kBadParam);
    const int64_t t = int64_t(m_url.startTime) + milliseconds / 1000;
    const uint64_t at = t < 0 ? 0 : uint64_t(t);
    m_locatingBreak.store(false);  // a seek moves away from the break
    {
        // A seek starts a new pass: records passed over may play again. Not inside a record's
        // end moving the range on (moveOn), which would pass its record over in the new pass.
        std::lock_guard<std::mutex> lk(m_currentLock);
        m_currentTime.store(at);
        clearPassed();
        ++m_seeks;
    }
    SdkTestHooks::instance()->run(SdkTestHooks::RangeSeekStep, playHandle(), 2);
    // After the end, also one that came while this seek began: the record the end came from is
    // not sought again, from any thread.
    if (soughtIntoEnd(milliseconds)) return record(kNetwork, kStreamOver);
    if (seekDeferred()) {
        // From a media handler: its thread carries the answers and links a seek waits for, and
        // a switch holding m_switchLock may be waiting for this very handler to end. From any
        // other callback of the handle: a stop may be waiting for that callback (one told on
        // the switch timer: for the timer), and it would wait for the seek's answer. The switch
        // timer seeks instead (in place when the current record holds the time); a switch going
        // on over records passed over stops at this seek.
        ++m_switches;
        Pick found;
        switch (lookup(at, &found)) {
        case Found:
            startSwitch(found, at, true);
            break;
        case Outside:
        case Wait:
            startLocate();
            break;
        case NoRecord:
            currentStands();  // nothing at or after the time: the record playing goes on
            break;
        }
        return 0;
    }
    {
        Base::LockGuard lk(m_switchLock);
        ++m_switches;  // a switch going on over records passed over stops at this seek
        const std::shared_ptr<StreamChannel> c = currentRef();
        if (c && channelStart(c.get()) <= at && at <= channelEnd(c.get())) {
            const CmdResponse::ErrorInfo e = seekInside(c.get(), at, true);
            // The record plays on, from the sought place or, failing that, from where it was.
            currentStands();
            return e.ok() ? 0 : record(e.signedCode(), e.text);
        }
    }
    Pick found;
    switch (lookup(at, &found)) {
    case Found:
        // The target alone on this thread; the records after it, if it cannot be played, on
        // the switch timer.
        return switchTo(found, at, true, false);
    case Outside:
    case Wait:
        startLocate();
        return 0;
    case NoRecord:
        currentStands();  // nothing at or after the time: the record playing goes on
        return 0;
    }
    return 0;
}

void MultiStreamCollectionInterface::streamHandler(const StreamChannel* channel, const MediaPackage* package) {
    if (channel != m_current.load()) return;
    IStreamCollectionInterface::streamHandler(channel, package);
}

void MultiStreamCollectionInterface::statusHandler(const StreamChannel* channel, const StreamState& state) {
    IStreamCollectionInterface::statusHandler(channel, state);
}

}  // namespace NorixSdk
}  // namespace Ostrel
