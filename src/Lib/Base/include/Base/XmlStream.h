#pragma once

// A streaming XML reader for texts that come from outside (a platform's reply, a downloaded
// descriptor). Expat reads the text piece by piece and keeps its list of open elements on the
// heap, so nesting costs the calling thread no stack; the reader counts the depth and stops at
// the first element nested deeper than its limit.

#include <chrono>
#include <cstddef>

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

// The deepest nesting an outside XML text may have; the texts read have three or four levels.
constexpr size_t kXmlMaxDepth = 16;

class BASE_API XmlStreamReader {
public:
    enum Result {
        Done,       // well formed to the end of the text
        Stopped,    // a handler called stop(); what follows is not read
        Malformed,  // not well formed, or not in the encoding
        TooDeep,    // an element nested deeper than the limit
        TimedOut,   // the deadline passed between two pieces
        NoMemory,
    };

    // encoding: the text's encoding, over what its declaration says ("UTF-8", "ISO-8859-1").
    explicit XmlStreamReader(const char* encoding, size_t maxDepth = kXmlMaxDepth);
    virtual ~XmlStreamReader();
    XmlStreamReader(const XmlStreamReader&) = delete;
    XmlStreamReader& operator=(const XmlStreamReader&) = delete;

    // Reads `length` bytes of text, calling the handlers below as elements open and close. The
    // clock is read between pieces of a few KiB; a reader is used for one text.
    Result read(const char* text, size_t length,
                std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

protected:
    // depth: 1 for the root element. attributes: name, value, ..., null.
    virtual void onStart(size_t depth, const char* name, const char** attributes) = 0;
    virtual void onEnd(size_t depth, const char* name) {}
    virtual void onText(const char* text, size_t length) {}
    // From inside a handler: ends the reading, read() answers Stopped.
    void stop();

    // The value of attribute `name` in a start's list, or null.
    static const char* attribute(const char** attributes, const char* name);

private:
    static void onStartThunk(void* user, const char* name, const char** attributes);
    static void onEndThunk(void* user, const char* name);
    static void onTextThunk(void* user, const char* text, int length);

    const char* encoding_;
    const size_t maxDepth_;
    void* parser_ = nullptr;
    size_t depth_ = 0;
    bool tooDeep_ = false;
    bool stopped_ = false;
};

}  // namespace Base
}  // namespace Ostrel
