// norix-comhost: creates registered controls and calls them by name, from a script file or
// standard input, one command a line ('#' starts a comment):
//
//   create NAME CLSID|PROGID     create an object and listen to its events; a control with a
//                                window (a player) gets a top-level container window of its
//                                own (640 x 480 on the X display of DISPLAY)
//   call NAME MEMBER [ARG...]    call a method
//   get NAME PROPERTY            read a property
//   put NAME PROPERTY VALUE      write a property
//   release NAME                 let the object go
//   wait MS                      deliver events for MS milliseconds
//   waitevent NAME EVENT MS      deliver events until EVENT of NAME has arrived (at most MS);
//                                each arrival satisfies one waitevent
//   quit
//
// Arguments: "quoted text" (JSON escapes), integers (long, or hyper when larger), reals,
// true, false, null, empty; any other word is text. Every command prints one JSON line on
// standard output with its "hr"; every event prints a JSON line {"event", "object",
// "dispid", "args"}. Whatever the loaded libraries print on standard output goes to
// standard error instead, so standard output holds only these lines.
//
// Exit status: 0 when every command succeeded, 1 when one failed, 2 for bad usage.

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

FILE* g_out = stdout;
constexpr size_t kMaxLine = 1 << 20;

void emit(const Json::Value& line) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, line);
    std::fprintf(g_out, "%s\n", text.c_str());
    std::fflush(g_out);
}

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
    EventSink(std::string object, InterfaceDesc events) : m_object(std::move(object)), m_events(std::move(events)) {}

    HRESULT QueryInterface(const IID& iid, void** out) override {
        if (!out) return E_POINTER;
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
        std::string name = member ? member->name : "dispid " + std::to_string(id);
        Json::Value line(Json::objectValue);
        line["event"] = name;
        line["object"] = m_object;
        line["dispid"] = id;
        Json::Value args(Json::arrayValue);
        if (params && params->rgvarg) {
            for (uint32_t i = params->cArgs; i > 0; --i) args.append(toJson(params->rgvarg[i - 1]));
        }
        line["args"] = args;
        emit(line);
        m_received.push_back(name);
        return S_OK;
    }
    // Whether the event has come and not been taken yet; takes it and what came before it.
    bool takeReceived(const std::string& name) {
        for (size_t i = 0; i < m_received.size(); ++i) {
            if (namesEqual(m_received[i], name)) {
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

struct HostedObject {
    ComPtr<IDispatch> dispatch;
    ComPtr<IConnectionPoint> point;
    uint32_t cookie = 0;
    ComPtr<EventSink> sink;
    uint32_t container = 0;  // the top-level window of a control with a window
};

constexpr int kContainerWidth = 640, kContainerHeight = 480;

class Host {
public:
    ~Host() {
        for (auto& entry : m_objects) disconnect(entry.second);
    }

    // Runs one line; false when the command failed.
    bool run(const std::string& line, bool& quit) {
        std::vector<std::string> words;
        std::string error;
        if (!split(line, words, error)) return fail("parse", error);
        if (words.empty()) return true;
        const std::string& op = words[0];
        if (op == "quit" || op == "exit") {
            quit = true;
            return true;
        }
        if (op == "create" && words.size() == 3) return create(words[1], words[2]);
        if (op == "call" && words.size() >= 3) return call(words, DISPATCH_METHOD | DISPATCH_PROPERTYGET);
        if (op == "get" && words.size() == 3) return call(words, DISPATCH_PROPERTYGET);
        if (op == "put" && words.size() == 4) return call(words, DISPATCH_PROPERTYPUT);
        if (op == "release" && words.size() == 2) return release(words[1]);
        if (op == "wait" && words.size() == 2) return wait(words[1]);
        if (op == "waitevent" && words.size() == 4) return waitEvent(words[1], words[2], words[3]);
        return fail(op, "unknown command or wrong number of words");
    }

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
        out["hr"] = static_cast<Json::Int64>(static_cast<uint32_t>(code));
        if (FAILED(code)) out["error"] = hresultName(code);
        return out;
    }

    // Splits a line into words; a quoted word is read as a JSON string and kept with its
    // quotes, so that typed() can tell text from numbers.
    static bool split(const std::string& line, std::vector<std::string>& words, std::string& error) {
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
            if (i >= line.size() || line[i] == '#') break;
            size_t start = i;
            if (line[i] == '"') {
                ++i;
                while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
                if (i >= line.size()) {
                    error = "unterminated quoted text";
                    return false;
                }
                ++i;
            } else {
                while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
            }
            words.push_back(line.substr(start, i - start));
        }
        return true;
    }

    static bool typed(const std::string& word, Variant& value) {
        if (word.size() >= 2 && word.front() == '"') {
            Json::CharReaderBuilder builder;
            std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            Json::Value parsed;
            std::string errors;
            if (!reader->parse(word.data(), word.data() + word.size(), &parsed, &errors) || !parsed.isString())
                return false;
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
                bool wantsReal = word.find_first_of(".eE") != std::string::npos;
                if (wantsReal) {
                    VariantChangeType(&value, &text, 0, VT_R8);
                } else if (number.llVal >= INT32_MIN && number.llVal <= INT32_MAX) {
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
        if (SUCCEEDED(CLSIDFromText(classText, clsid)) && SUCCEEDED(findClass(clsid, entry)) &&
            entry.typeLib != GUID_NULL && SUCCEEDED(loadTypeLib(entry.typeLib, typeLib)) &&
            SUCCEEDED(object.dispatch.as(IID_IConnectionPointContainer, container)) &&
            SUCCEEDED(container->FindConnectionPoint(typeLib.events.guid, object.point.out()))) {
            object.sink = ComPtr<EventSink>(new EventSink(name, typeLib.events));
            HRESULT advised = object.point->Advise(object.sink.get(), &object.cookie);
            out["events"] = SUCCEEDED(advised);
        } else {
            out["events"] = false;
        }
        out["clsid"] = guidToString(clsid);
        // A control with a window gets a container to create it in.
        ComPtr<IControlWindow> windowed;
        if (SUCCEEDED(object.dispatch.as(IID_IControlWindow, windowed))) {
            object.container = createContainerWindow(kContainerWidth, kContainerHeight, name);
            uint32_t window = 0;
            if (object.container &&
                SUCCEEDED(windowed->SetContainer(object.container, 0, 0, kContainerWidth, kContainerHeight)))
                windowed->GetWindow(&window);
            out["window"] = static_cast<Json::UInt>(window);
        }
        m_objects[name] = std::move(object);
        emit(out);
        return true;
    }

    bool call(const std::vector<std::string>& words, uint16_t flags) {
        const char* op = flags == DISPATCH_PROPERTYGET ? "get" : flags == DISPATCH_PROPERTYPUT ? "put" : "call";
        const std::string& name = words[1];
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
        std::vector<Variant> args(words.size() - 3);
        for (size_t i = 3; i < words.size(); ++i) {
            // Invoke takes the arguments last first.
            if (!typed(words[i], args[words.size() - 1 - i])) return fail(op, "bad argument " + words[i]);
        }
        DISPID putId = DISPID_PROPERTYPUT;
        DISPPARAMS params = {args.empty() ? nullptr : args.data(), flags == DISPATCH_PROPERTYPUT ? &putId : nullptr,
                             static_cast<uint32_t>(args.size()), flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
        Variant result;
        EXCEPINFO exception = {0, nullptr, nullptr, S_OK};
        uint32_t argError = UINT32_MAX;
        code = dispatch->Invoke(id, GUID_NULL, LOCALE_EN_US, flags, &params, &result, &exception, &argError);
        out = report(op, name, code);
        out["member"] = words[2];
        if (SUCCEEDED(code)) {
            out["result"] = toJson(result);
        } else if (argError != UINT32_MAX && argError < args.size()) {
            out["argerror"] = static_cast<Json::UInt>(args.size() - 1 - argError);  // in the script's order
        }
        if (exception.bstrDescription) out["description"] = bstrToUtf8(exception.bstrDescription);
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        emit(out);
        return SUCCEEDED(code);
    }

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
        if (!end || *end || v < 0 || v > 3600000) return false;
        ms = static_cast<int>(v);
        return true;
    }

    bool wait(const std::string& msText) {
        int ms;
        if (!readMs(msText, ms)) return fail("wait", "bad time " + msText);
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
        EventSink* sink = it->second.sink.get();
        bool seen = Apartment::current().pumpUntil([&] { return sink->takeReceived(event); }, ms);
        Json::Value out(Json::objectValue);
        out["op"] = "waitevent";
        out["object"] = name;
        out["event"] = event;
        out["hr"] = 0;
        out["received"] = seen;
        emit(out);
        return seen;
    }

    std::map<std::string, HostedObject> m_objects;
};

}  // namespace

int main(int argc, char** argv) {
    int input = STDIN_FILENO;
    if (argc == 3 && std::strcmp(argv[1], "-f") == 0) {
        input = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        if (input < 0) {
            std::fprintf(stderr, "norix-comhost: %s: %s\n", argv[2], std::strerror(errno));
            return 2;
        }
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: norix-comhost [-f SCRIPT]   (commands from SCRIPT or standard input)\n");
        return 2;
    }
    // Standard output carries only the host's JSON lines.
    int outFd = ::dup(STDOUT_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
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
            size_t newline = pending.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending.substr(0, newline);
                pending.erase(0, newline + 1);
                ok = host.run(line, quit) && ok;
                apartment.pump();
                continue;
            }
            if (eof) {
                if (!pending.empty() && !discarding) ok = host.run(pending, quit) && ok;
                break;
            }
            // Wait for input, delivering events meanwhile.
            pollfd fds[2] = {{input, POLLIN, 0}, {apartment.waitFd(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents) apartment.pump();
            if (fds[0].revents) {
                char buffer[4096];
                ssize_t n = ::read(input, buffer, sizeof(buffer));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    eof = true;
                } else {
                    pending.append(buffer, static_cast<size_t>(n));
                    // A line longer than any command needs is refused, not held without bound.
                    size_t end = pending.find('\n');
                    if (discarding && end != std::string::npos) {
                        pending.erase(0, end + 1);
                        discarding = false;
                    } else if (discarding || (end == std::string::npos && pending.size() > kMaxLine)) {
                        if (!discarding) ok = host.reportLongLine() && ok;
                        pending.clear();
                        discarding = true;
                    }
                }
            }
        }
        apartment.pump();
    }
    std::fclose(g_out);
    return ok ? 0 : 1;
}
