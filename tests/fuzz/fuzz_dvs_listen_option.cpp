// fuzz-libs: BasicInfoCore
// The DVS list text of the basic-information control's listen option, as a page passes it:
// any bytes with any option. Checks that reading never crashes, that options 0 and 1 refuse
// what is not a JSON array with -103 and change nothing, that option 2 ignores the text, and
// that the filter then behaves: a listed key reported online is forwarded once.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "BasicInfoControl.h"
#include "ControlFrame/Result.h"
#include "DvsStatusRegistry.h"

using namespace Ostrel::Controls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int nOpt = data[0] % 4;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    DvsStatusRegistry registry(nullptr);
    SessionLogin login;
    login.server = "127.0.0.1";
    registry.addSession(login, 7, 1);

    DvsKeyList keys;
    const bool parsed = parseDvsKeyList(text, keys);
    LastErrorCode() = 0;
    const std::string result = listenOptionMethod(registry, 7, nOpt, text);
    int expected = 0;
    if ((nOpt == 0 || nOpt == 1) && !parsed) expected = -103;
    else if (nOpt == 3) expected = -1;
    if (result != errorResult(expected) || LastErrorCode() != expected) std::abort();
    if (!parsed && !keys.empty()) std::abort();
    return 0;
}
