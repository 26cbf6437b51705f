#pragma once

// Generated real media (H.264 quadrants and a G.711 tone) as the parent sends it to a worker:
// one stream header, then video and audio records interleaved by time stamp.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Base/MediaPackage.h"
#include "testbed/MediaGen.h"

namespace workertest {

using Ostrel::Base::MediaPackage;

struct AvMedia {
    testbed::EncodedStream video;
    testbed::EncodedStream audio;
    std::string error;
    bool ok = false;
    uint32_t durationMs() const { return video.frames.empty() ? 0 : uint32_t(video.frames.size()) * 1000u / uint32_t(video.frameRate); }
};

// 4 s of 320x240 quadrants at 25 fps (a key frame a second) and 4 s of a 1 kHz tone, made once.
inline const AvMedia& avMedia() {
    static AvMedia* media = [] {
        auto* m = new AvMedia;
        testbed::VideoOptions v;
        v.width = 320;
        v.height = 240;
        v.frameCount = 100;
        v.gop = 25;
        v.pattern = testbed::VideoOptions::Pattern::Quadrants;
        testbed::ToneOptions t;
        t.durationMs = 4000;
        m->ok = testbed::encoderAvailable(testbed::MediaCodec::H264) &&
                testbed::generateVideo(testbed::MediaCodec::H264, v, m->video, &m->error) &&
                testbed::generateTone(testbed::MediaCodec::G711A, t, m->audio, &m->error);
        return m;
    }();
    return *media;
}

// The stream header: parameter sets, codec info (video, audio), size and frame rate.
inline std::unique_ptr<MediaPackage> streamHeader(const testbed::EncodedStream& s, uint16_t videoCodec,
                                                  uint16_t audioCodec) {
    std::unique_ptr<MediaPackage> p(new MediaPackage(MediaPackage::FrameStreamHeader, uint8_t(videoCodec), 0,
                                                     uint32_t(s.extradata.size()), 0, 0, nullptr));
    p->addExtraCodecInfo(videoCodec, audioCodec);
    p->addExtraSolution(uint16_t(s.width), uint16_t(s.height));
    p->addExtraFrameRate(uint8_t(s.frameRate));
    p->addFrameData(reinterpret_cast<const char*>(s.extradata.data()));
    return p;
}

inline std::unique_ptr<MediaPackage> frameRecord(const testbed::EncodedFrame& f, bool audio, uint32_t ts,
                                                 uint32_t sequence) {
    const uint8_t type = audio ? MediaPackage::FrameAudio : (f.key ? MediaPackage::FrameKey : MediaPackage::FrameP);
    const uint8_t codec = audio ? 32 : 1;
    std::unique_ptr<MediaPackage> p(
        new MediaPackage(type, codec, 0, uint32_t(f.data.size()), ts, sequence, nullptr));
    p->addFrameData(reinterpret_cast<const char*>(f.data.data()));
    return p;
}

// The records of one pass over the media (audio optional), time stamps shifted by offsetMs.
inline std::vector<std::unique_ptr<MediaPackage>> avRecords(const AvMedia& m, uint32_t offsetMs, bool withAudio) {
    struct Item {
        uint32_t ts;
        bool audio;
        size_t index;
    };
    std::vector<Item> items;
    for (size_t i = 0; i < m.video.frames.size(); ++i) items.push_back({m.video.frames[i].timeStampMs, false, i});
    if (withAudio)
        for (size_t i = 0; i < m.audio.frames.size(); ++i) items.push_back({m.audio.frames[i].timeStampMs, true, i});
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.ts < b.ts; });
    std::vector<std::unique_ptr<MediaPackage>> out;
    uint32_t sequence = 0;
    for (auto& it : items) {
        const auto& f = it.audio ? m.audio.frames[it.index] : m.video.frames[it.index];
        out.push_back(frameRecord(f, it.audio, it.ts + offsetMs, sequence++));
    }
    return out;
}

}  // namespace workertest
