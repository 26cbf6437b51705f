#pragma once

// The control block of the scripted test plug-in. A test finds it in a loaded copy of the plug-in
// with dlsym("testDecoderControl") and scripts the plug-in's answers through it.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct TestDecoderInput {
    std::string data;
    bool flag;
};

struct TestDecoderInit {
    std::string data;
    int codec;
};

struct TestDecoderControl {
    std::mutex mutex;
    std::condition_variable changed;
    // Answers of input(), consumed in order; 0 once empty.
    std::deque<int> inputResults;
    // init() answers false for the codecs listed here.
    std::vector<int> refuseInitCodecs;
    // init() waits while its codec is listed here (a decoder set-up that hangs); notify `changed`
    // after taking a codec out.
    std::vector<int> holdInitCodecs;
    bool refuseCallback = false;
    // An accepted input is turned into one decoded frame: video (flag true) as format
    // videoFormat with the size below, audio as format 30; the frame's bytes are the input's.
    int videoFormat = 12;
    int width = 4;
    int height = 2;
    // What happened.
    std::vector<TestDecoderInit> inits;
    std::vector<TestDecoderInput> inputs;
    int created = 0;
    int destroyed = 0;
    int stops = 0;
    int clears = 0;
    int callbacksDelivered = 0;
    std::vector<std::pair<int, unsigned>> windowCreates;  // (audio codec, window)
};

typedef TestDecoderControl* (*TestDecoderControlFunc)();
