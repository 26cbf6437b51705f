// fuzz-libs: COM
// VARIANT coercion: a source value of any supported type (texts from the input bytes, as
// UTF-8 and as raw UTF-16) converted to every type. Checks that conversions never crash or
// leak, that a failure leaves the destination empty, and that integer results survive the
// way back through text.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "COM/BSTR.h"
#include "COM/Variant.h"

using namespace Ostrel::COM;

// The first bytes of the input as a T (zeros where the input is shorter).
template <class T>
T read(const uint8_t* data, size_t size) {
    T value{};
    std::memcpy(&value, data, size < sizeof(T) ? size : sizeof(T));
    return value;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint8_t kind = data[0];
    uint16_t flags = data[1] & 1 ? VARIANT_ALPHABOOL : 0;
    data += 2;
    size -= 2;
    Variant source;
    switch (kind % 8) {
    case 0: source = Variant(std::string(reinterpret_cast<const char*>(data), size)); break;
    case 1: {
        source.vt = VT_BSTR;
        source.bstrVal = SysAllocStringLen(nullptr, static_cast<uint32_t>(size / 2));
        if (size / 2) std::memcpy(source.bstrVal, data, size / 2 * 2);
        break;
    }
    case 2: source = Variant(read<int32_t>(data, size)); break;
    case 3: source = Variant(read<int64_t>(data, size)); break;
    case 4: source = Variant(read<double>(data, size)); break;
    case 5: source = Variant(size > 0 && data[0] != 0); break;
    case 6: source = Variant::null(); break;
    default: break;  // EMPTY
    }
    static const VARTYPE targets[] = {VT_EMPTY, VT_NULL, VT_I4, VT_I8, VT_R8, VT_BOOL, VT_BSTR, VT_DISPATCH, 2, 77};
    for (VARTYPE vt : targets) {
        Variant out;
        HRESULT code = VariantChangeType(&out, &source, flags, vt);
        if (FAILED(code) && out.vt != VT_EMPTY) std::abort();
        if (SUCCEEDED(code) && out.vt != vt) std::abort();
        if (SUCCEEDED(code) && (vt == VT_I4 || vt == VT_I8)) {
            Variant text, back;
            if (FAILED(VariantChangeType(&text, &out, 0, VT_BSTR))) std::abort();
            if (FAILED(VariantChangeType(&back, &text, 0, vt))) std::abort();
            if (vt == VT_I4 ? back.lVal != out.lVal : back.llVal != out.llVal) std::abort();
        }
        if (SUCCEEDED(code) && vt == VT_BSTR) {
            // The text is terminated where its length prefix says, and reads back as a number
            // when it came from one.
            if (out.bstrVal && out.bstrVal[SysStringLen(out.bstrVal)] != 0) std::abort();
            if (source.vt == VT_I4 || source.vt == VT_I8) {
                Variant back;
                if (FAILED(VariantChangeType(&back, &out, 0, VT_I8))) std::abort();
            }
        }
        // In place, as callers convert their own arguments.
        Variant again(source);
        VariantChangeType(&again, &again, flags, vt);
    }
    return 0;
}
