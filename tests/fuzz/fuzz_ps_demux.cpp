// fuzz-libs: Stages
// The program-stream parser on arbitrary bytes fed in arbitrary pieces: no crash, no
// over-read, bounded memory, every frame handed out lies within the sizes allowed, and the
// same bytes give the same frames whatever the pieces.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Stages/PSDecoder.h"

using Ostrel::Stages::ProgramStreamParser;
using Ostrel::Stages::PSFrame;

namespace {

std::vector<std::string> parse(const uint8_t* data, size_t size, size_t piece) {
    std::vector<std::string> frames;
    ProgramStreamParser parser([&](const PSFrame& f) {
        if (f.size > ProgramStreamParser::kMaxFrame) std::abort();
        frames.emplace_back(reinterpret_cast<const char*>(f.data), f.size);
    });
    parser.beginRecord(0, 1);
    for (size_t at = 0; at < size; at += piece) {
        parser.feed(data + at, size - at < piece ? size - at : piece);
        // Never more than one cut-off unit (at most 65,541 bytes) and the last piece held.
        if (parser.bufferedBytes() > 65541 + piece) std::abort();
    }
    parser.flushFrames();
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = size_t(data[0]) + 1;
    const std::vector<std::string> whole = parse(data + 1, size - 1, size);
    const std::vector<std::string> pieces = parse(data + 1, size - 1, piece);
    if (whole != pieces) std::abort();
    return 0;
}
