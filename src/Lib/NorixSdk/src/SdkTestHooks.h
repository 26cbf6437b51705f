#pragma once

// Points where a test may run its own code inside an SDK call, to put a racing call exactly
// into a window that timing alone would hit only by chance, and bounds a test may lower. One object per process, kept in the
// foundation's singleton registry, which every module of the process shares: a test program
// that includes this header reaches the library's object. No hook is set outside tests; an
// unset hook costs one atomic load.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Base/Singleton.h"

namespace Ostrel {
namespace NorixSdk {

class SdkTestHooks {
public:
    enum Point {
        // A subscription or status listener found its user and is about to make its object.
        BeforeSubscription = 0,
        // A device search found its user and is about to make its session.
        BeforeSearch = 1,
        // A multi-record stream began a search and freed the channels of the one before: the
        // play handle and the channels it still holds. Runs under the stream's switch lock.
        MultiRecordChannels = 2,
        // A playback's flow step one frame at a time has its channel and the player's room and
        // is about to tell the channel: the player channel, and 1 when it will hold the source
        // (the player is two thirds full or more), else 0.
        SingleFrameRoom = 3,
        // A multi-record stream's search added a page to its list: the play handle and the
        // bytes the list holds now.
        MultiRecordListed = 4,
        // The end of a download, step by step (the value): 0, a multi-record download noted its
        // last record's end of file on the channel's thread and is about to end there; 1, a
        // multi-record download's record reached the end of the list on the stream pool's
        // thread, before it may end the download; 2, a download's end (either kind) has stopped
        // its stream, before the end is told; 3, a multi-record download's end (or its failed
        // write) holds the range's current channel and is about to stop it.
        DownloadEnd = 5,
        // A record channel's state reached a multi-record stream on the channel's own handler
        // thread, before the stream notes it: the play handle and the state's number.
        MultiRecordState = 6,
        // A multi-record stream's stop is about to stop its record channels: the play handle.
        MultiRecordStopping = 7,
        // A handle's start (every kind) has started its stream (or was stopped before it),
        // before it looks whether a stop came meanwhile: the play handle. The handle is
        // reachable by a stop here.
        HandleStarted = 8,
        // A download's start (one record or a range) is about to open its files: the play
        // handle, reachable by a stop here.
        DownloadOpening = 9,
        // A stop found its handle's start still running and closed its gate, before it waits
        // for the start to end (from outside the handle's callbacks) or returns: the play
        // handle, on the stopping thread.
        StopWhileStarting = 10,
        // A stop from outside the handle's callbacks has stopped the stream (or found it being
        // stopped) and is about to wait until no other thread is inside the handle's gate: the
        // play handle, on the stopping thread.
        StopWaitsForCallbacks = 11,
        // A range's seek or switch against the end of a range download, step by step (the
        // value): 0, a range download's seek found the download not over and is about to seek
        // the range, on the seeking thread; 1, a range's switch has sought its record and is
        // about to make it current, under the range's switch lock (the range's other threads
        // and the record channels' threads go on meanwhile); 2, a range's seek has begun its
        // new pass (time set, records passed over cleared), on the seeking thread, before it
        // seeks; 3, a record's end is moving the range on (its channel current, no seek since)
        // and is about to pass the record over, under the range's current-record lock; 4, the
        // same end has passed its record over and is about to look for the next one, with no
        // lock held.
        RangeSeekStep = 12,
        // A key request of the player library reached a handle's decryption handler on the
        // player's notice thread, before it takes the handle's decryption lock: the play handle.
        DecryptDelivery = 13,
        // A handle's collection is being freed by the last thread out (everything of it is
        // stopped and closed), before a stop that waits for that freeing may return: the play
        // handle, on the freeing thread.
        HandleFreeing = 14,
        // A start (every kind) has written its handle to the caller, before its stream starts:
        // the play handle, reachable by a stop here.
        HandleWritten = 15,
        // A start (every kind) has found its user and made its collection, before the handle
        // is given a number and becomes reachable: the user handle.
        StartFoundUser = 16,
        // A start of one stream channel (live view, one record, download, a talkback device)
        // has made its channel, before a stop on another thread can find it: the play handle.
        StreamChannelMade = 17,
        // A registration (value 1) or removal (0) of a handle's decryption callback has set the
        // handle's own and is about to make the player's: the play handle, on the calling thread.
        DecryptRegistering = 18,
        // A one-record playback's seek wait ran out: its timer's call holds the collection and
        // is about to look at the seek: the play handle and the seek's number, on the timer's
        // thread. A stop waits for the call from here on.
        SeekWaitCall = 19,
        // A talkback or broadcast device is about to ask its DVS's basic information (for its
        // audio format): the play handle, reachable by a stop here.
        TalkbackFormatAsking = 20,
        // A callback of the application (raw data, status, decoded frame, decryption) has
        // entered its handle's gate and is about to take its last look at the gate before it
        // is called: the play handle of the gate, on the delivering thread. A stop that closes
        // the gate from here on (also one from another callback of the handle, which waits for
        // nothing) keeps the callback from the application.
        CallbackEntered = 21,
        // A range's opening of its record ahead, step by step (the value), on the ahead timer's
        // thread: 0, the timer has made the channel of a record asked for (a first look found the
        // request still holding) and is about to look again, under the range's channel lock,
        // before it enters the channel in the range's list and starts it (the record it was asked
        // for still current, the range neither stopped nor ended); 1, the record's start succeeded
        // (2: it failed), before it looks whether its channel was closed meanwhile (a switch or
        // seek elsewhere, the end, the stop). The play handle; a stop waits for the call.
        AheadStep = 22,
        // A talkback or broadcast device is about to open the microphone of its audio format
        // (the first device of that format): the play handle, on the starting thread.
        TalkbackCaptureOpening = 23,
        // A thread was refused at a handle's closed gate (a callback's delivery, a call on the
        // handle) and no longer counts as inside: the play handle of the gate, on that thread.
        GateRefused = 24,
        // A logout, step by step (the value): 0, it has ended its user's subscriptions,
        // searches and record-file queries and is about to take the user out of the table; 1,
        // it has ended the user's streams (the starts they cut are answered) and is about to end
        // the user and its connection. The user handle, on the logging-out thread.
        LogoutStep = 25,
        // A cleanup has ended the streams of every user and looks whether it must wait for
        // logouts running beside it (each time it looks): handle 0 and the number of them past
        // their purge, which it waits for. Runs under the user table's lock: the hook calls
        // nothing of the SDK.
        CleanupWaitsForLogouts = 26,
        kPoints = 27,
    };
    // Runs on the caller's thread with the handle of the call (a user or a play handle) and a
    // value of the point; unless said otherwise no SDK lock is held.
    typedef void (*Hook)(uint32_t handle, uint64_t value);

    // Level 9: outlives the SDK's managers (level 10) at process exit.
    static SdkTestHooks* instance() { return Base::SingleHolder<SdkTestHooks>::instance(9, 0); }

    void run(Point point, uint32_t handle, uint64_t value = 0) const {
        const Hook h = m_hooks[point].load(std::memory_order_acquire);
        if (h) h(handle, value);
    }

    // Meant for tests: the hook of a point (null: none).
    void setForTests(Point point, Hook hook) { m_hooks[point].store(hook, std::memory_order_release); }

    // The most records one record search of a multi-record stream holds: `bound`, or what a
    // test set (so that a list that never ends is cut after a few pages).
    uint64_t searchRecords(uint64_t bound) const {
        const uint64_t set = m_searchRecords.load(std::memory_order_acquire);
        return set != 0 ? set : bound;
    }
    // Meant for tests: that number (0: the library's own).
    void setSearchRecordsForTests(uint64_t records) { m_searchRecords.store(records, std::memory_order_release); }
    // The most bytes such a list holds: `bound`, or what a test set.
    size_t searchBytes(size_t bound) const {
        const size_t set = m_searchBytes.load(std::memory_order_acquire);
        return set != 0 ? set : bound;
    }
    // Meant for tests: that number (0: the library's own).
    void setSearchBytesForTests(size_t bytes) { m_searchBytes.store(bytes, std::memory_order_release); }

    // How long a multi-record stream waits for a record's media link and for the answer to its
    // seek, and a playback of one record for a seek's answer: `bound`, or what a test set (so
    // that a media server that never answers is passed over in a moment).
    unsigned recordWaitMs(unsigned bound) const {
        const unsigned set = m_recordWaitMs.load(std::memory_order_acquire);
        return set != 0 ? set : bound;
    }
    // Meant for tests: that time (0: the library's own).
    void setRecordWaitMsForTests(unsigned ms) { m_recordWaitMs.store(ms, std::memory_order_release); }

private:
    friend class Base::SingleHolder<SdkTestHooks>;
    SdkTestHooks() {}
    ~SdkTestHooks() {}

    std::atomic<Hook> m_hooks[kPoints] = {};
    std::atomic<uint64_t> m_searchRecords{0};
    std::atomic<size_t> m_searchBytes{0};
    std::atomic<unsigned> m_recordWaitMs{0};
};

}  // namespace NorixSdk
}  // namespace Ostrel
