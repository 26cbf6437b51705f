// norix-comhost: creates registered controls and calls them by name, from a script file or
// standard input, one command a line. The command language, the argument forms, the output
// lines and the environment are described by kUsage below (norix-comhost --help prints it).
//
// Every line written is one JSON text of valid UTF-8: text that is not valid UTF-8 (in a
// command, an argument, a result or an event) is written with U+FFFD in place of each bad
// sequence. Whatever the loaded libraries print on standard output goes to standard error,
// so standard output holds only these lines.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "COM/Apartment.h"
#include "COM/Dispatch.h"
#include "COM/Pane.h"
#include "COM/Registry.h"
#include "COM/Runtime.h"

using namespace Ostrel::COM;

namespace {

// Commands flow from main, which gathers input into lines, through Host::run, which splits a line
// and picks the handler, to a handler that calls the control through IDispatch and prints its
// answer with emit. Events take the other way: an EventSink prints each one it receives and
// remembers its name, so that a later waitevent can claim it. Events are delivered while the
// apartment is pumped, which main does between commands and while it waits for input, and which
// the two wait commands do for their time. A call or get leaves its result in the host, keep
// copies a part of it under a name, and later arguments can refer to that name.
FILE* g_out = stdout;
// 1048576 bytes. The limit is tested after a read and on a buffer that holds no newline yet, so it
// bounds what main stores for an unfinished line rather than measuring finished ones exactly.
constexpr size_t kMaxLine = 1 << 20;

// main prints this text as it stands, to standard output for help and to standard error for bad
// arguments. Nothing parses it, so a change to the commands in run() or to the argument forms in
// typed() has to be made here by hand too.
const char kUsage[] = R"(usage: norix-comhost [-f SCRIPT]
       norix-comhost -h | --help

Creates registered controls and calls them by name. Commands come one a line from SCRIPT,
or else from standard input; '#' starts a comment, blank lines are skipped.

Commands:
  create NAME CLSID|PROGID   create an object by its {CLSID} or ProgID and print its events;
                             a control with a window (a player) gets a 640 x 480 container
                             window on the X display of DISPLAY
  call NAME MEMBER [ARG...]  call a method (member names are matched without regard to case)
  get NAME PROPERTY          read a property
  put NAME PROPERTY VALUE    write a property
  keep VAR [PATH]            keep a value of the latest call's or get's result as $VAR. PATH
                             names members of the result's JSON text joined by '.', a number
                             indexes an array, a quoted part may hold any text:
                               keep session ResultInfo.usersessionid
                               keep url "ResultInfo"."recfilelist".0."streamurl"
                             without PATH the whole result is kept
  release NAME               let the object go
  wait MS                    deliver events for MS milliseconds
  waitevent NAME EVENT MS    deliver events until EVENT of NAME has arrived (at most MS);
                             each arrival satisfies one waitevent
  quit                       end (so does the end of the input)

Arguments (each converted to the type the member declares):
  "text"       quoted text with JSON escapes (\" \\ \n \uXXXX); may hold blanks
  42  -7       integers: long, or hyper when larger than 32 bits
  1.5  2e3     reals
  true false   booleans
  null empty   a null and an empty value
  $VAR         the value kept as VAR: a kept number stays a number, a kept text a text
  anything else is one word of text

Output, one JSON line each on standard output:
  a command:   {"op", "object", "hr", ...}; "hr" is the call's HRESULT (0: done); a failure
               also has "error". A call or get adds "member" and "result": a control's
               result is its JSON text, as a string. keep adds "name" and "value".
  a bad line:  {"op", "error"} (unknown command, bad argument, nothing kept, ...)
  an event:    {"event", "object", "dispid", "args"}
Text that is not valid UTF-8 is written with U+FFFD in its place.
Exit status: 0 when every command succeeded, 1 when one failed, 2 for bad usage.

Environment:
  NORIX_COM_REGISTRY  the class registry folder that norix-regsvr writes; default
                      $XDG_DATA_HOME/norix/com-registry, else ~/.local/share/norix/com-registry
  DISPLAY             the X display for the windows of player controls. Without one a player
                      control is created with window 0 (its "warning" says so): the SDK gets
                      no window to draw into.
The player controls' SDK methods answer -204 until NORIX_ActiveX_Init of a basic-information
control in the same host has initialised the SDK. The loaded libraries read their own
variables (NORIX_PLAYWORKER, NORIX_AUDIO_SINK, ...).
)";

// Text as valid UTF-8: each sequence that is not valid UTF-8 becomes U+FFFD.
std::string validUtf8(const std::string& text) {
    // Plain ASCII is already valid UTF-8 and is returned unchanged, which spares most ordinary
    // text the trip through UTF-16 and back that does the replacing below.
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return text;
    std::u16string wide = utf8ToUtf16(text);
    return utf16ToUtf8(wide.data(), wide.size());
}

// The value with every text (member names too) made valid UTF-8.
Json::Value validUtf8(const Json::Value& value) {
    // Objects and arrays are rebuilt element by element because a bad sequence can sit at any
    // depth, in a member name as well as in a text. Numbers, booleans and null hold no text and
    // are copied as they are.
    switch (value.type()) {
    case Json::stringValue: return Json::Value(validUtf8(value.asString()));
    case Json::arrayValue: {
        Json::Value out(Json::arrayValue);
        for (const Json::Value& v : value) out.append(validUtf8(v));
        return out;
    }
    case Json::objectValue: {
        Json::Value out(Json::objectValue);
        for (const std::string& name : value.getMemberNames()) out[validUtf8(name)] = validUtf8(value[name]);
        return out;
    }
    default: return value;
    }
}

// The empty indentation keeps the JSON on one line, which the one-line-per-record output depends
// on. The flush after each line lets a reader on a pipe see an answer or event at once rather than
// when the buffer fills.
void emit(const Json::Value& line) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, validUtf8(line));
    std::fprintf(g_out, "%s\n", text.c_str());
    std::fflush(g_out);
}

// Types without a case here also become null, not just the empty ones. An object is shown by a
// fixed text, so keep can store that text but never the object itself.
Json::Value toJson(const VARIANT& v) {
    switch (v.vt) {
    case VT_I4: return Json::Value(v.lVal);
    case VT_I8: return Json::Value(static_cast<Json::Int64>(v.llVal));
    case VT_R8: return Json::Value(v.dblVal);
    case VT_BOOL: return Json::Value(v.boolVal != 0);
    case VT_BSTR: return Json::Value(bstrToUtf8(v.bstrVal));
    case VT_DISPATCH: return Json::Value("[object]");
    default: return Json::Value();  // EMPTY and NULL
    }
}

// Receives the events of one object and prints them.
class EventSink final : public RefCounted<IDispatch> {
public:
    // The sink holds its own copies of the object's name and the interface description, so it
    // needs nothing from the host while it handles an event.
    EventSink(std::string object, InterfaceDesc events) : m_object(std::move(object)), m_events(std::move(events)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
        // The event interface is answered with the plain IDispatch pointer, since events arrive
        // through Invoke. The GUID_NULL test keeps a description without an interface id from
        // matching a request for the null id.
        if (iid == IID_IUnknown || iid == IID_IDispatch || (iid == m_events.guid && iid != GUID_NULL)) {
            *out = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT GetTypeInfoCount(uint32_t* count) override {
        if (count) *count = 0;
        return S_OK;
    }
    HRESULT GetIDsOfNames(const IID&, const OLECHAR* const* names, uint32_t count, LCID, DISPID* ids) override {
        return idsOfNames(m_events, names, count, ids);
    }
    HRESULT Invoke(DISPID id, const IID&, LCID, uint16_t, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   uint32_t*) override {
        const MemberDesc* member = m_events.byId(id);
        // An event that the type library does not list is still printed and remembered, under a
        // made-up name such as "dispid 7".
        std::string name = member ? member->name : "dispid " + std::to_string(id);
        Json::Value line(Json::objectValue);
        line["event"] = name;
        line["object"] = m_object;
        line["dispid"] = id;
        Json::Value args(Json::arrayValue);
        if (params && params->rgvarg) {
            // DISPPARAMS holds arguments last first, so walking the array from its end restores
            // the declared order: with three arguments the indexes read are 2, 1, 0.
            for (uint32_t i = params->cArgs; i > 0; --i) args.append(toJson(params->rgvarg[i - 1]));
        }
        line["args"] = args;
        emit(line);
        // Events are remembered whether or not anyone is waiting, so a waitevent given after the
        // event has already arrived still succeeds.
        m_received.push_back(name);
        return S_OK;
    }
    // Whether the event has come and not been taken yet; takes it and what came before it.
    bool takeReceived(const std::string& name) {
        for (size_t i = 0; i < m_received.size(); ++i) {
            if (namesEqual(m_received[i], name)) {
                // Everything up to and including the match is dropped, so successive waits follow
                // the order of arrival. With A, B, A, C received, waiting for B leaves A, C, and a
                // wait for A then takes the second A. When nothing matches, the list is left as it
                // was.
                m_received.erase(m_received.begin(), m_received.begin() + static_cast<long>(i) + 1);
                return true;
            }
        }
        return false;
    }

private:
    std::string m_object;
    InterfaceDesc m_events;
    std::vector<std::string> m_received;
};

// One created object with what is needed to take it down again. A cookie of 0 stands for no event
// connection and a container of 0 for no window, and disconnect() tests both. The sink is null
// when no connection point for the class's events was found.
struct HostedObject {
    ComPtr<IDispatch> dispatch;
    ComPtr<IConnectionPoint> point;
    uint32_t cookie = 0;
    ComPtr<EventSink> sink;
    uint32_t container = 0;  // the top-level window of a control with a window
};

// The same size goes to the container window and to SetContainer with origin 0, 0, so the control
// is asked to cover the whole container.
constexpr int kContainerWidth = 640, kContainerHeight = 480;

// Holds the objects, the kept values and the latest result between commands. The handlers return
// true when their command succeeded and print their own output line; main turns the returned
// values into the exit status.
class Host {
public:
    ~Host() {
        // Dropping the map alone would release the interfaces but would neither unadvise the event
        // connections nor destroy the container windows, so each object is disconnected explicitly
        // first.
        for (auto& entry : m_objects) disconnect(entry.second);
    }

    // Runs one line; false when the command failed.
    bool run(const std::string& line, bool& quit) {
        std::vector<std::string> words;
        std::string error;
        if (!split(line, words, error)) return fail("parse", error);
        // A blank line or a pure comment counts as a success and prints nothing.
        if (words.empty()) return true;
        const std::string& op = words[0];
        if (op == "quit" || op == "exit") {
            quit = true;
            return true;
        }
        // The word counts are checked here, and the handlers rely on that when they index into
        // words. A known command with the wrong number of words matches none of these tests and
        // ends in the failure at the bottom.
        if (op == "create" && words.size() == 3) return create(words[1], words[2]);
        // Both flags are passed so that a call can also reach a member that is a property,
        // including one that takes arguments. The handler tells the three commands apart by the
        // exact flag value.
        if (op == "call" && words.size() >= 3) return call(words, DISPATCH_METHOD | DISPATCH_PROPERTYGET);
        if (op == "get" && words.size() == 3) return call(words, DISPATCH_PROPERTYGET);
        if (op == "put" && words.size() == 4) return call(words, DISPATCH_PROPERTYPUT);
        if (op == "release" && words.size() == 2) return release(words[1]);
        if (op == "wait" && words.size() == 2) return wait(words[1]);
        if (op == "waitevent" && words.size() == 4) return waitEvent(words[1], words[2], words[3]);
        if (op == "keep" && (words.size() == 2 || words.size() == 3))
            return keep(words[1], words.size() == 3 ? words[2] : std::string());
        return fail(op, "unknown command or wrong number of words");
    }

    // Lets main report a refused line in the same form as other parse failures. It needs no host
    // state, since the text of the line never reaches run().
    static bool reportLongLine() { return fail("parse", "line longer than 1 MiB"); }

private:
    static bool fail(const std::string& op, const std::string& error) {
        Json::Value out(Json::objectValue);
        out["op"] = op;
        out["error"] = error;
        emit(out);
        return false;
    }

    static Json::Value report(const std::string& op, const std::string& object, HRESULT code) {
        Json::Value out(Json::objectValue);
        out["op"] = op;
        out["object"] = object;
        // The cast through uint32_t makes a failure code a positive number in the output:
        // 0x80004005 is written as 2147500037 instead of a negative value.
        out["hr"] = static_cast<Json::Int64>(static_cast<uint32_t>(code));
        if (FAILED(code)) out["error"] = hresultName(code);
        return out;
    }

    // Splits a line into words; a quoted word is read as a JSON string and kept with its
    // quotes, so that typed() can tell text from numbers.
    static bool split(const std::string& line, std::vector<std::string>& words, std::string& error) {
        size_t i = 0;
        // A carriage return counts as a blank, so a script with CRLF line ends does not get a
        // stray character on its last word.
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
            // A '#' starts a comment only where a word could begin: in a#b it is part of the word,
            // and inside quotes it is ordinary text.
            if (i >= line.size() || line[i] == '#') break;
            size_t start = i;
            // A word ends at a blank outside quotes ("a"."b" is one word, as keep paths are).
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
                if (line[i] != '"') {
                    ++i;
                    continue;
                }
                ++i;
                while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
                // The scan steps over a backslash together with the character after it, so an
                // escaped quote does not close the text. A line that ends in a backslash can carry
                // i one past the size, which is why the test is >= and not ==.
                if (i >= line.size()) {
                    error = "unterminated quoted text";
                    return false;
                }
                ++i;
            }
            words.push_back(line.substr(start, i - start));
        }
        return true;
    }

    // A word that names a kept value: '$' and a name of letters, digits and '_' that does
    // not start with a digit.
    static bool isKeptName(const std::string& name) {
        // The caller strips the '$' first. keep uses the same test on its VAR, so whatever name
        // can be kept can also be referred to.
        if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
        for (char c : name) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
            if (!ok) return false;
        }
        return true;
    }

    // A kept JSON value as an argument: numbers stay numbers, texts texts; an object or array
    // is passed as its JSON text.
    static Variant keptArgument(const Json::Value& kept) {
        switch (kept.type()) {
        case Json::intValue:
        case Json::uintValue:
            // The narrowest type that holds the value is used: 42 becomes a 32-bit integer,
            // 3000000000 a 64-bit one, and an unsigned value above the signed 64-bit range a real.
            if (kept.isInt()) return Variant(static_cast<int32_t>(kept.asInt()));
            if (kept.isInt64()) return Variant(static_cast<int64_t>(kept.asInt64()));
            return Variant(kept.asDouble());
        case Json::realValue: return Variant(kept.asDouble());
        case Json::stringValue: return Variant(kept.asString());
        case Json::booleanValue: return Variant(kept.asBool());
        case Json::nullValue: return Variant::null();
        default: {
            // Written on one line without added blanks, the same form that emit uses, so a kept
            // object reaches the control as compact JSON text.
            Json::StreamWriterBuilder builder;
            builder["indentation"] = "";
            builder["emitUTF8"] = true;
            return Variant(Json::writeString(builder, kept));
        }
        }
    }

    // The argument a word stands for; false with error set when it cannot be one.
    bool typed(const std::string& word, Variant& value, std::string& error) const {
        // A word such as $5 or $a-b is not a valid name and goes on as an ordinary word, while a
        // valid name with nothing kept under it is an error. Quoted text starts with its quote, so
        // "$x" is never looked up.
        if (word.size() >= 2 && word[0] == '$' && isKeptName(word.substr(1))) {
            auto kept = m_kept.find(word.substr(1));
            if (kept == m_kept.end()) {
                error = "nothing kept as " + word;
                return false;
            }
            value = keptArgument(kept->second);
            return true;
        }
        // Set in advance for the early return in the quoted branch. On success the text stays in
        // error, so callers must look at the return value and not at whether error is empty.
        error = "bad argument " + word;
        if (word.size() >= 2 && word.front() == '"') {
            // The whole word is one JSON string: "a"b is no argument.
            Json::CharReaderBuilder builder;
            builder["failIfExtra"] = true;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            Json::Value parsed;
            std::string errors;
            if (!reader->parse(word.data(), word.data() + word.size(), &parsed, &errors) || !parsed.isString())
                return false;
            // The quotes decide the type: "42" in quotes arrives here as text, while a bare 42
            // goes through the number tests below.
            value = Variant(parsed.asString());
            return true;
        }
        if (word == "true" || word == "false") {
            value = Variant(word == "true");
        } else if (word == "null") {
            value = Variant::null();
        } else if (word == "empty") {
            value = Variant();
        } else {
            // Numbers are whatever the runtime's own coercion reads as one.
            Variant text(word);
            Variant number;
            if (SUCCEEDED(VariantChangeType(&number, &text, 0, VT_I8))) {
                // If the integer coercion accepts a real as well, taking its result would lose the
                // fraction, so a '.' or an exponent sends the word to VT_R8. Thus 1.5 stays 1.5,
                // and 2e3 is passed as the real 2000 and not as an integer.
                bool wantsReal = word.find_first_of(".eE") != std::string::npos;
                if (wantsReal) {
                    VariantChangeType(&value, &text, 0, VT_R8);
                } else if (number.llVal >= INT32_MIN && number.llVal <= INT32_MAX) {
                    // The range decides between long and hyper: 2147483647 still fits in 32 bits,
                    // 2147483648 is passed on as the 64-bit value already read.
                    value = Variant(static_cast<int32_t>(number.llVal));
                } else {
                    value = std::move(number);
                }
            } else if (SUCCEEDED(VariantChangeType(&number, &text, 0, VT_R8))) {
                value = std::move(number);
            } else {
                value = std::move(text);
            }
        }
        return true;
    }

    bool create(const std::string& name, const std::string& classText) {
        Json::Value out;
        // Tested before anything is created, so a repeated name leaves the existing object and its
        // events untouched. The name can be used again after release.
        if (m_objects.count(name)) {
            out = report("create", name, E_INVALIDARG);
            out["error"] = "the name is in use";
            emit(out);
            return false;
        }
        HostedObject object;
        HRESULT code = createByName(classText, IID_IDispatch, object.dispatch.outVoid());
        out = report("create", name, code);
        if (FAILED(code)) {
            emit(out);
            return false;
        }
        // Events: the class's type library names the event interface and its members.
        CLSID clsid;
        ClassEntry entry;
        TypeLibDesc typeLib;
        ComPtr<IConnectionPointContainer> container;
        // Each step needs what the one before it filled in: the class id finds the class entry,
        // the entry names the type library, and the library names the event interface to connect
        // to. The chain stops at the first failure, and the control is then still created, with
        // "events" false.
        if (SUCCEEDED(CLSIDFromText(classText, clsid)) && SUCCEEDED(findClass(clsid, entry)) &&
            entry.typeLib != GUID_NULL && SUCCEEDED(loadTypeLib(entry.typeLib, typeLib)) &&
            SUCCEEDED(object.dispatch.as(IID_IConnectionPointContainer, container)) &&
            SUCCEEDED(container->FindConnectionPoint(typeLib.events.guid, object.point.out()))) {
            object.sink = ComPtr<EventSink>(new EventSink(name, typeLib.events));
            // From here on the control may fire events. One delivered before the end of this
            // method is printed ahead of the create line.
            HRESULT advised = object.point->Advise(object.sink.get(), &object.cookie);
            out["events"] = SUCCEEDED(advised);
        } else {
            out["events"] = false;
        }
        out["clsid"] = guidToString(clsid);
        // A control with a window gets a container to create it in.
        ComPtr<IControlWindow> windowed;
        // Controls that do not offer this interface get no container, and their output line has no
        // "window" member.
        if (SUCCEEDED(object.dispatch.as(IID_IControlWindow, windowed))) {
            object.container = createContainerWindow(kContainerWidth, kContainerHeight, name);
            // Stays 0 when there is no container or the control refuses it, and 0 is what the
            // warnings below test for. Either way the create command still succeeds.
            uint32_t window = 0;
            if (object.container &&
                SUCCEEDED(windowed->SetContainer(object.container, 0, 0, kContainerWidth, kContainerHeight)))
                windowed->GetWindow(&window);
            out["window"] = static_cast<Json::UInt>(window);
            if (!object.container) {
                out["warning"] = "no X display (DISPLAY is unset or does not answer): the control has no window, "
                                 "so the SDK gets window 0 and nothing is drawn";
            } else if (!window) {
                out["warning"] = "the control could not make its window: the SDK gets window 0";
            }
        }
        // The object enters the map only now, fully set up, and the map takes over its interfaces,
        // cookie and window number. Until this point waitevent and release could not find it.
        m_objects[name] = std::move(object);
        emit(out);
        return true;
    }

    // Serves call, get and put. The member's name is first resolved to a DISPID, then the words
    // are converted to arguments, then Invoke runs; a failure at one stage prints its line and
    // leaves the later ones undone.
    bool call(const std::vector<std::string>& words, uint16_t flags) {
        const char* op = flags == DISPATCH_PROPERTYGET ? "get" : flags == DISPATCH_PROPERTYPUT ? "put" : "call";
        const std::string& name = words[1];
        // What keep takes from: this call's result, when it answers with one.
        const bool isPut = flags == DISPATCH_PROPERTYPUT;
        // The old result is cleared before anything can fail, so that keep after a failed call
        // reports that call instead of silently taking an earlier value. A put leaves the previous
        // result in place.
        if (!isPut) {
            m_last = LastResult();
            m_last.what = std::string(op) + " " + name + " " + words[2];
        }
        auto it = m_objects.find(name);
        if (it == m_objects.end()) return fail(op, "no object named " + name);
        IDispatch* dispatch = it->second.dispatch.get();
        std::u16string member = utf8ToUtf16(words[2]);
        const OLECHAR* names[1] = {member.c_str()};
        DISPID id = DISPID_UNKNOWN;
        HRESULT code = dispatch->GetIDsOfNames(GUID_NULL, names, 1, LOCALE_EN_US, &id);
        Json::Value out = report(op, name, code);
        out["member"] = words[2];
        if (FAILED(code)) {
            emit(out);
            return false;
        }
        // The subtraction relies on run() having passed at least three words. A get has no
        // arguments and a put exactly one, the value.
        std::vector<Variant> args(words.size() - 3);
        for (size_t i = 3; i < words.size(); ++i) {
            // Invoke takes the arguments last first.
            std::string error;
            // With two arguments, word 3 goes to slot 1 and word 4 to slot 0. A word that cannot
            // be converted ends the command before Invoke, so the control is never called with
            // part of its arguments.
            if (!typed(words[i], args[words.size() - 1 - i], error)) return fail(op, error);
        }
        // By the IDispatch convention the new value of a property is passed as a named argument
        // with this id. That is why a put hands over one named argument and the other two commands
        // none.
        DISPID putId = DISPID_PROPERTYPUT;
        DISPPARAMS params = {args.empty() ? nullptr : args.data(), flags == DISPATCH_PROPERTYPUT ? &putId : nullptr,
                             static_cast<uint32_t>(args.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
        Variant result;
        EXCEPINFO exception = {0, nullptr, nullptr, S_OK};
        // A value that no argument index can have, so that a control which names no faulty
        // argument can be told from one which names index 0.
        uint32_t argError = UINT32_MAX;
        code = dispatch->Invoke(id, GUID_NULL, LOCALE_EN_US, flags, &params, &result, &exception, &argError);
        out = report(op, name, code);
        out["member"] = words[2];
        if (SUCCEEDED(code)) {
            out["result"] = toJson(result);
            if (!isPut) {
                m_last.ok = true;
                m_last.value = out["result"];
            }
        } else if (argError != UINT32_MAX && argError < args.size()) {
            // Turns the reversed index back: with three arguments, an argError of 0 is the last
            // one and is reported as 2, counted from 0.
            out["argerror"] = static_cast<Json::UInt>(args.size() - 1 - argError);  // in the script's order
        }
        if (exception.bstrDescription) out["description"] = bstrToUtf8(exception.bstrDescription);
        // The strings in EXCEPINFO belong to the caller after Invoke. SysFreeString accepts null,
        // so no test is needed when the control set none.
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        emit(out);
        return SUCCEEDED(code);
    }

    // The order matters: the event connection is cut while the object still exists, then the
    // interfaces are let go, and the window the control may have drawn in is destroyed last.
    // Clearing the fields makes a second call harmless.
    static void disconnect(HostedObject& object) {
        if (object.point && object.cookie) object.point->Unadvise(object.cookie);
        object.point.reset();
        object.dispatch.reset();
        if (object.container) destroyContainerWindow(object.container);
        object.container = 0;
    }

    bool release(const std::string& name) {
        auto it = m_objects.find(name);
        if (it == m_objects.end()) return fail("release", "no object named " + name);
        disconnect(it->second);
        m_objects.erase(it);
        emit(report("release", name, S_OK));
        return true;
    }

    static bool readMs(const std::string& word, int& ms) {
        char* end = nullptr;
        long v = std::strtol(word.c_str(), &end, 10);
        // The whole word must be a number, so 1.5 and 10s are refused. The upper bound is one
        // hour, and it also catches values that strtol clamps on overflow.
        if (!end || *end || v < 0 || v > 3600000) return false;
        ms = static_cast<int>(v);
        return true;
    }

    bool wait(const std::string& msText) {
        int ms;
        if (!readMs(msText, ms)) return fail("wait", "bad time " + msText);
        // The condition never holds, so the pump runs for the full time.
        Apartment::current().pumpUntil([] { return false; }, ms);
        Json::Value out(Json::objectValue);
        out["op"] = "wait";
        out["hr"] = 0;
        emit(out);
        return true;
    }

    bool waitEvent(const std::string& name, const std::string& event, const std::string& msText) {
        int ms;
        if (!readMs(msText, ms)) return fail("waitevent", "bad time " + msText);
        auto it = m_objects.find(name);
        if (it == m_objects.end() || !it->second.sink) return fail("waitevent", "no events of " + name);
        // A plain pointer is enough: objects are removed by release or with the host, and neither
        // happens while this command is still running.
        EventSink* sink = it->second.sink.get();
        // The condition also takes the event out of the sink's list, so it must not be evaluated
        // again once it has returned true.
        bool seen = Apartment::current().pumpUntil([&] { return sink->takeReceived(event); }, ms);
        Json::Value out(Json::objectValue);
        out["op"] = "waitevent";
        out["object"] = name;
        out["event"] = event;
        out["hr"] = 0;
        out["received"] = seen;
        emit(out);
        // A timeout is printed with "hr" 0 and "received" false, yet it counts as a failed command
        // and so affects the exit status.
        return seen;
    }

    // Splits a keep path into its parts: words separated by '.', each bare or a JSON string.
    static bool splitPath(const std::string& path, std::vector<std::string>& parts, std::string& error) {
        // Takes "a.b".0 apart like this: the quoted part ends at index 4 and gives a.b, the dot at
        // index 5 is skipped, and the rest gives 0. A dot inside quotes therefore belongs to the
        // name.
        size_t i = 0;
        while (i <= path.size()) {
            std::string part;
            if (i < path.size() && path[i] == '"') {
                size_t end = i + 1;
                while (end < path.size() && path[end] != '"') end += path[end] == '\\' ? 2 : 1;
                if (end >= path.size()) {
                    error = "unterminated quoted part in " + path;
                    return false;
                }
                Json::CharReaderBuilder builder;
                std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
                Json::Value parsed;
                std::string errors;
                if (!reader->parse(path.data() + i, path.data() + end + 1, &parsed, &errors) || !parsed.isString()) {
                    error = "bad quoted part in " + path;
                    return false;
                }
                // The parts are stored without their quotes, so later steps cannot tell a quoted
                // "0" from a bare 0; the kind of node the part meets decides whether it is a name
                // or an index.
                part = parsed.asString();
                i = end + 1;
            } else {
                size_t end = path.find('.', i);
                if (end == std::string::npos) end = path.size();
                part = path.substr(i, end - i);
                // Catches a leading dot, two dots in a row, and a quote in the middle of a bare
                // part.
                if (part.empty() || part.find('"') != std::string::npos) {
                    error = "bad path " + path + " (parts are joined by single dots)";
                    return false;
                }
                i = end;
            }
            parts.push_back(part);
            if (i == path.size()) return true;
            // After a quoted part the next character may be something else, as in "a"b, which is
            // refused here. A bare part always stops at a dot or at the end.
            if (path[i] != '.') {
                error = "bad path " + path + " (parts are joined by single dots)";
                return false;
            }
            ++i;
            if (i == path.size()) {
                error = "bad path " + path + " (it ends with a dot)";
                return false;
            }
        }
        return true;
    }

    static bool isIndex(const std::string& part) {
        // Nine digits at most keep the value within 999999999, so std::stoul cannot overflow or
        // throw on a part that passes.
        if (part.empty() || part.size() > 9) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        return true;
    }

    // keep VAR [PATH]: a value of the latest call's or get's result, kept as $VAR.
    bool keep(const std::string& name, const std::string& path) {
        if (!isKeptName(name))
            return fail("keep", "bad name " + name + " (letters, digits and '_', not starting with a digit)");
        if (!m_last.ok) {
            return fail("keep", m_last.what.empty() ? "no call or get has answered yet"
                                                    : "nothing to keep: " + m_last.what + " did not answer");
        }
        // Without a path the value is kept just as the call returned it, of whatever type. Only a
        // path requires the result to be a text that parses as JSON.
        Json::Value value = m_last.value;
        if (!path.empty()) {
            std::vector<std::string> parts;
            std::string error;
            if (!splitPath(path, parts, error)) return fail("keep", error);
            // A control's result is a JSON text; the path walks through it.
            Json::Value node;
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            std::string text = value.isString() ? value.asString() : std::string();
            if (!value.isString() || !reader->parse(text.data(), text.data() + text.size(), &node, &error))
                return fail("keep", "the result of " + m_last.what + " is not a JSON text");
            std::string at = "the result";
            // With the result {"a":[5,6]} and the path a.0, the first part moves node to the array
            // and the second to 5, which is kept as a number. The text in at records the parts
            // walked so far for the error messages.
            for (const std::string& part : parts) {
                if (node.isObject()) {
                    // Tested before the lookup because operator[] on a non-const JSON object would
                    // add a missing name with a null value.
                    if (!node.isMember(part)) {
                        std::string members;
                        for (const std::string& m : node.getMemberNames()) members += (members.empty() ? "" : ", ") + m;
                        return fail("keep", "no member \"" + part + "\" in " + at +
                                                (members.empty() ? " (it has none)" : " (it has: " + members + ")"));
                    }
                    // The member lives inside node, so it is copied out before node, its owner, is
                    // replaced by it.
                    node = Json::Value(node[part]);
                } else if (node.isArray()) {
                    // The index test comes first so that std::stoul sees nothing but digits.
                    if (!isIndex(part) || std::stoul(part) >= node.size())
                        return fail("keep", "no element " + part + " in " + at + " (an array of " +
                                                std::to_string(node.size()) + ")");
                    node = Json::Value(node[static_cast<Json::ArrayIndex>(std::stoul(part))]);
                } else {
                    return fail("keep", "no member \"" + part + "\" in " + at + " (it is not an object or array)");
                }
                at = at == "the result" ? part : at + "." + part;
            }
            value = node;
        }
        // Replaces whatever the name held before. The copy is independent of m_last and of the
        // object it came from, so it outlives later calls and a release.
        m_kept[name] = value;
        Json::Value out(Json::objectValue);
        out["op"] = "keep";
        out["name"] = name;
        out["value"] = value;
        out["hr"] = 0;
        emit(out);
        return true;
    }

    // The latest call or get, for keep.
    struct LastResult {
        bool ok = false;     // it answered with a result
        // Set as soon as a call or get starts, so keep can name the command that failed. Empty
        // means that none has been given yet.
        std::string what;    // "call NAME MEMBER"
        Json::Value value;   // its result
    };

    std::map<std::string, HostedObject> m_objects;
    std::map<std::string, Json::Value> m_kept;
    LastResult m_last;
};

}  // namespace

// Sets up the output, then runs one loop that alternates between complete lines in the buffer and
// waiting for more input or events. The exit status stays 1 once any command has failed, though
// the commands after it still run.
int main(int argc, char** argv) {
    int input = STDIN_FILENO;
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        // Done before standard output is redirected, so the help text goes to the real standard
        // output.
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "-f") == 0) {
        input = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            std::fprintf(stderr, "norix-comhost: %s: %s\n", argv[2], std::strerror(errno));
            return 2;
        }
    } else if (argc != 1) {
        std::fprintf(stderr, "norix-comhost: bad arguments\n%s", kUsage);
        return 2;
    }
    // Standard output carries only the host's JSON lines.
    int outFd = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    // outFd was duplicated before descriptor 1 was pointed at standard error; the other way round,
    // the original output would be lost. From here on, stdout writes to standard error and g_out
    // alone reaches the real output.
    g_out = fdopen(outFd, "w");
    if (!g_out) return 2;

    bool ok = true;
    {
        Host host;
        Apartment& apartment = Apartment::current();
        std::string pending;
        bool quit = false;
        bool eof = false;
        bool discarding = false;  // inside a line that was too long
        while (!quit) {
            // Lines already in the buffer are run before any new read, so one read that brings
            // several lines has them all executed in order.
            size_t newline = pending.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                // run() stands on the left so that it is called even when ok is already false;
                // with the operands swapped, the first failure would skip every later command.
                ok = host.run(line, quit) && ok;
                // Delivers what the command set off before the next line starts, even when further
                // lines are waiting in the buffer.
                apartment.pump();
                continue;
            }
            if (eof) {
                // A last line without a newline is still a command, unless it is the tail of a
                // line that was refused for its length.
                if (!pending.empty() && !discarding) ok = host.run(pending, quit) && ok;
                break;
            }
            // Wait for input, delivering events meanwhile.
            pollfd fds[2] = {{input, POLLIN, 0}, {apartment.waitFd(), POLLIN, 0}};
            // An interrupted poll is no reason to stop; any other failure ends the loop.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents) apartment.pump();
            if (fds[0].revents) {
                char buffer[4096];
                ssize_t n = ::read(input, buffer, sizeof(buffer));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    // The loop goes round once more after this, so that the text left in the
                    // buffer is run before it ends.
                    eof = true;
                } else {
                    pending.append(buffer, static_cast<size_t>(n));
                    // A line longer than any command needs is refused, not held without bound.
                    size_t end = pending.find('\n');
                    // The end of the refused line has arrived: what follows the newline is kept
                    // and read as the next command.
                    if (discarding && end != std::string::npos) {
                        pending.erase(0, end + 1);
                        discarding = false;
                    } else if (discarding || (end == std::string::npos && pending.size() > kMaxLine)) {
                        // Reported once, when the limit is first passed. Further blocks of the
                        // same line are dropped without another message until its newline comes.
                        if (!discarding) ok = host.reportLongLine() && ok;
                        pending.clear();
                        discarding = true;
                    }
                }
            }
        }
        // A last delivery for events still queued after quit or the end of input, while the host
        // and its sinks exist.
        apartment.pump();
    }
    // The host went out of scope above, so its objects are released while g_out is still open and
    // an event fired during that can still be written.
    std::fclose(g_out);
    return ok ? 0 : 1;
}
