/*
 * Feeds one XML text through expat and turns its C callbacks into the onStart, onEnd and onText
 * calls of a reader object. read() creates the parser and passes itself as user data, which the
 * static thunks cast back to reach the object. The thunks share the depth counter and the stop
 * flags with read(), which turns them into its result once expat gives up.
 */
#include "Base/XmlStream.h"

#include <expat.h>

#include <algorithm>
#include <cstring>

namespace Ostrel {
namespace Base {

namespace {
// The text goes to the parser in pieces of this size, with the clock read between them.
constexpr size_t kPiece = 4096;
}  // namespace

XmlStreamReader::XmlStreamReader(const char* encoding, size_t maxDepth)
    : encoding_(encoding), maxDepth_(maxDepth) {}

XmlStreamReader::~XmlStreamReader() {
    if (parser_) XML_ParserFree(static_cast<XML_Parser>(parser_));
}

void XmlStreamReader::stop() {
    stopped_ = true;
    if (parser_) XML_StopParser(static_cast<XML_Parser>(parser_), XML_FALSE);
}

const char* XmlStreamReader::attribute(const char** attributes, const char* name) {
    // Expat lists attributes as name, value, name, value, ending with a null name, hence the step
    // of two.
    for (const char** a = attributes; a && a[0]; a += 2)
        if (std::strcmp(a[0], name) == 0) return a[1];
    return nullptr;
}

void XmlStreamReader::onStartThunk(void* user, const char* name, const char** attributes) {
    auto* self = static_cast<XmlStreamReader*>(user);
    // With maxDepth_ 2, a third nested element makes the depth 3 and ends the parse without
    // reaching onStart.
    if (++self->depth_ > self->maxDepth_) {
        self->tooDeep_ = true;
        XML_StopParser(static_cast<XML_Parser>(self->parser_), XML_FALSE);
        return;
    }
    self->onStart(self->depth_, name, attributes);
}

void XmlStreamReader::onEndThunk(void* user, const char* name) {
    auto* self = static_cast<XmlStreamReader*>(user);
    self->onEnd(self->depth_, name);
    // Lowered only after onEnd, so an element's end reports the same depth as its start.
    if (self->depth_ > 0) --self->depth_;
}

void XmlStreamReader::onTextThunk(void* user, const char* text, int length) {
    // Expat may deliver one run of text in several calls, so onText can receive fragments.
    if (length > 0) static_cast<XmlStreamReader*>(user)->onText(text, size_t(length));
}

XmlStreamReader::Result XmlStreamReader::read(const char* text, size_t length,
                                              std::chrono::steady_clock::time_point deadline) {
    // parser_ stays set until the destructor, so a second call ends here whatever the first one
    // returned.
    if (parser_) return Malformed;  // one text per reader
    XML_Parser parser = XML_ParserCreate(encoding_);
    if (!parser) return NoMemory;
    parser_ = parser;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &XmlStreamReader::onStartThunk, &XmlStreamReader::onEndThunk);
    XML_SetCharacterDataHandler(parser, &XmlStreamReader::onTextThunk);
    size_t at = 0;
    // 10000 bytes go in as 4096, 4096 and 1808, the last marked final. An empty text still makes
    // one final call, which expat rejects for lack of a root element.
    do {
        if (std::chrono::steady_clock::now() >= deadline) return TimedOut;
        const size_t n = std::min(kPiece, length - at);
        const bool last = at + n == length;
        if (XML_Parse(parser, text + at, int(n), last ? 1 : 0) != XML_STATUS_OK) {
            // The depth limit and stop() both abort expat with the same error code; only the flags
            // tell them apart.
            if (tooDeep_) return TooDeep;
            if (stopped_ && XML_GetErrorCode(parser) == XML_ERROR_ABORTED) return Stopped;
            return XML_GetErrorCode(parser) == XML_ERROR_NO_MEMORY ? NoMemory : Malformed;
        }
        at += n;
    } while (at < length);
    return Done;
}

}  // namespace Base
}  // namespace Ostrel
