// fuzz-libs: Base
// URI parsing and URL encoding on arbitrary text: no crash; what parses prints back to a text
// that parses to the same URI; encoding round-trips.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Base/URI.h"

using namespace Ostrel::Base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    // u and v start from the same values, so anything parse leaves untouched cannot make them
    // differ.
    URI u("VDR", "local", 0);
    if (u.parse(text)) {
        const std::string printed = u.toString();
        URI v("VDR", "local", 0);
        if (!v.parse(printed)) std::abort();
        // The input itself may be spelled differently from printed; only the printed form has to
        // be stable.
        if (v.toString() != printed) std::abort();
        if (v.getCenterId() != u.getCenterId()) std::abort();
        for (const auto& id : u.identifiers()) {
            if (v.getIdentifier(id.first).readString() != id.second.readString()) std::abort();
            // The results are dropped: these calls only check that reading arbitrary text as a
            // number does not crash.
            id.second.readInt();
            id.second.readUint32();
        }
        for (const auto& p : u.parameters())
            if (v.getParameter(p.first).readString() != p.second.readString()) std::abort();
        u.getHost().readUint32();
    }

    std::string decoded;
    if (!URLEncoding::decode(URLEncoding::encode(text), decoded) || decoded != text) std::abort();
    // Raw text may hold broken escapes, so either result is accepted. This overwrites decoded,
    // hence it follows the comparison.
    URLEncoding::decode(text, decoded);

    URI w("VDR", 3);
    // Either call may refuse the text; once both accept it, it must survive printing and parsing
    // unchanged.
    if (w.addParameter("extParam", text) && w.addIdentifier("dvsid", text)) {
        URI x;
        if (!x.parse(w.toString())) std::abort();
        if (x.getParameter("extParam").readString() != text) std::abort();
        if (x.getIdentifier("dvsid").readString() != text) std::abort();
    }
    return 0;
}
