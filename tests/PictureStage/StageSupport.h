#pragma once

// Shared pieces of the PictureStage tests: a collecting downstream filter, the process's decoder
// tree (the scripted plug-in and a copy of the built FFmpeg plug-in) and media records made
// from the testbed's generated media.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../Base/WaitFor.h"
#include "Base/MediaPackage.h"
#include "../Common/DecoderTree.h"
#include "PictureStage/PictureStage.h"
#include "TestDecoderControl.h"
#include "testbed/InertFilter.h"
#include "testbed/MediaGen.h"

namespace stagetest {

using namespace Ostrel::Kel::Decoder;
using Ostrel::Base::MediaPackage;
namespace fs = std::filesystem;

// Codecs served by the scripted plug-in in the process tree; the FFmpeg plug-in serves the
// platform's real codec ids (1 H.264, 2 H.265, 32 G.711 A-law, 33 mu-law, ...).
constexpr unsigned kScriptedVideo = 100;
constexpr unsigned kScriptedOther = 101;

struct Received {
    FrameData frame{};
    bool frameDataPointsAtPayload = false;
    uint16_t customSize = 0;
    std::string bytes;
    uint8_t frameType = 0;
};

// A downstream filter with one input pin. It can answer -7 (busy) a number of times, or always.
class Sink : public ITargetFilter, public testbed::InertFilter {
public:
    Sink() : InertFilter("Sink"), pin_(new InputPin(createGuidString().c_str(), "SinkIn", 0, this)) {}
    ~Sink() override { delete pin_; }

    InputPin* pin() { return pin_; }
    void attachTo(IOutputPin* out) {
        out->connect(pin_);
        pin_->setConnectedPin(out);
    }

    void endOfStream() override {}
    void flush() override {}

    int receive(MediaPackage* package, char* pinId) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++offers_;
        changed_.notify_all();
        if (pinId != pin_->getId() || !package) {
            delete package;
            return -4;
        }
        if (alwaysBusy_ || busyAnswers_ > 0) {
            if (busyAnswers_ > 0) --busyAnswers_;
            return -7;  // not taken: the sender keeps the package
        }
        Received r;
        char* custom = package->getCustomData(kFrameDataCustomId, r.customSize);
        if (custom && r.customSize >= sizeof(FrameData)) {
            std::memcpy(&r.frame, custom, sizeof(FrameData));
            r.frameDataPointsAtPayload = r.frame.data == package->getFrameBuffer();
        }
        r.bytes.assign(package->getFrameBuffer(), package->getFrameSize());
        r.frameType = package->getFrameType();
        got_.push_back(std::move(r));
        delete package;
        return 0;
    }

    void setBusy(int answers, bool always = false) {
        std::lock_guard<std::mutex> lock(mutex_);
        busyAnswers_ = answers;
        alwaysBusy_ = always;
    }
    template <class Pred>
    bool waitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return testwait::waitFor(mutex_, changed_, [&] { return pred(*this); }, limit);
    }
    // Under the sink's lock (inside waitUntil) or after the producer is quiet.
    size_t count() const { return got_.size(); }
    int offers() const { return offers_; }
    std::vector<Received> taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_;
    }
    int offersNow() {
        std::lock_guard<std::mutex> lock(mutex_);
        return offers_;
    }

private:
    InputPin* pin_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> got_;
    int offers_ = 0;
    int busyAnswers_ = 0;
    bool alwaysBusy_ = false;
};

// The decoder tree of this test process, set as PictureStage's load path.
class ProcessTree {
public:
    static ProcessTree& get() {
        static ProcessTree tree;
        return tree;
    }
    const fs::path& scriptedFolder() const { return scripted_; }
    TestDecoderControl* scriptedControl() {
        return testsupport::loadedControl<TestDecoderControl>(scripted_ / "Scripted.so");
    }
    // Forgets what the scripted plug-in saw, and its scripted answers.
    void resetScripted() {
        TestDecoderControl* c = scriptedControl();
        if (!c) return;
        std::lock_guard<std::mutex> lock(c->mutex);
        c->inputResults.clear();
        c->refuseInitCodecs.clear();
        c->refuseCallback = false;
        c->videoFormat = 12;
        c->inits.clear();
        c->inputs.clear();
        c->callbacksDelivered = 0;
    }

private:
    ProcessTree() : tree_("stage") {
        scripted_ = tree_.add("A_Test", "scripted", "Scripted", "1.0",
                              {int(kScriptedVideo), int(kScriptedOther)}, NORIX_TESTSCRIPTED_PATH);
        fs::path ffmpeg = fs::path(NORIX_DECODER_TREE) / "General" / "FFmpeg";
        fs::path copy = tree_.root() / "B_General" / "FFmpeg";
        fs::create_directories(copy);
        fs::copy_file(ffmpeg / "Decode.xml", copy / "Decode.xml");
        fs::copy_file(ffmpeg / "FFmpegDecoder.so", copy / "FFmpegDecoder.so");
        PictureStage::SetDecoderLoadPath(tree_.root().string());
    }
    testsupport::DecoderTree tree_;
    fs::path scripted_;
};

// Media records from generated media.
inline MediaPackage* streamHeader(const testbed::EncodedStream& video, int audioCodec) {
    const auto& extra = video.extradata;
    auto* p = new MediaPackage(MediaPackage::FrameStreamHeader,
                               uint8_t(testbed::mediaCodecId(video.codec)), 0,
                               uint32_t(extra.size()), 0, 0, nullptr);
    p->addExtraCodecInfo(uint16_t(testbed::mediaCodecId(video.codec)), uint16_t(audioCodec));
    p->addExtraSolution(uint16_t(video.width), uint16_t(video.height));
    p->addExtraFrameRate(uint8_t(video.frameRate));
    p->addFrameData(reinterpret_cast<const char*>(extra.data()));
    return p;
}

inline MediaPackage* framePackage(const testbed::EncodedFrame& f, uint32_t sequence) {
    const bool audio = !testbed::isVideo(f.codec);
    uint8_t type = audio ? MediaPackage::FrameAudio : f.key ? MediaPackage::FrameKey : MediaPackage::FrameP;
    auto* p = new MediaPackage(type, uint8_t(testbed::mediaCodecId(f.codec)), 0,
                               uint32_t(f.data.size()), f.timeStampMs, sequence, nullptr);
    p->addFrameData(reinterpret_cast<const char*>(f.data.data()));
    return p;
}

inline MediaPackage* bytesPackage(const std::string& bytes, uint8_t frameType = 0) {
    auto* p = new MediaPackage(frameType, 0, 0, uint32_t(bytes.size()), 0, 0, nullptr);
    p->addFrameData(bytes.data());
    return p;
}

}  // namespace stagetest
