// fuzz-libs: DecoderCore Base
//
// Reading a decoder descriptor (Decode.xml) from untrusted bytes: a descriptor may come with a
// downloaded decoder component. Each input is written to a real file and read the way the
// plug-in manager reads one. Checks that nothing crashes or hangs, that an accepted descriptor
// has at least one codec id and none after the GPU decoder's 153, and that the codec lookup
// agrees with the ids read.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Base/Log.h"
#include "Common/DecoderManager.h"

using Ostrel::Kel::Decoder::DecoderComponent;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// One private folder per fuzzing process, removed at exit.
struct Folder {
    std::string path;
    Folder() {
        char pattern[] = "/tmp/fuzz_decode_xml.XXXXXX";
        if (char* made = ::mkdtemp(pattern)) path = std::string(made) + "/";
    }
    ~Folder() {
        if (path.empty()) return;
        std::remove((path + "Decode.xml").c_str());
        ::rmdir(path.c_str());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Folder folder;
    if (folder.path.empty()) return 0;
    const std::string file = folder.path + "Decode.xml";
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return 0;
    const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    std::fclose(f);
    if (!written) return 0;

    DecoderComponent component;
    const bool read = component.readDescriptor(folder.path, "Decode.xml");
    check(component.folder() == folder.path);
    const std::vector<int> codecs = component.codecs();
    if (read) {
        check(!codecs.empty());
        const auto gpu = std::find(codecs.begin(), codecs.end(), 153);
        check(gpu == codecs.end() || gpu + 1 == codecs.end());
        for (int id : codecs) check(component.hasCodec(id));
    }
    // A component without a loadable library in the folder never loads one.
    Ostrel::Kel::Decoder::IDecoder* decoder = nullptr;
    if (read) {
        const int rc = component.createDecoder(&decoder);
        check(rc == Ostrel::Kel::Decoder::DECODER_LOAD_FAILED && decoder == nullptr);
    }
    return 0;
}
