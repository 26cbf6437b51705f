#pragma once

// The filter framework: filters with a common life cycle, and input and output pins that connect
// one filter to the next. A playback graph creates the filters, connects their pins and drives
// their states; media records travel downstream through InputPin::receive.
//
// The rules every filter keeps (a filter's header lists only where it differs or adds):
//   - receive() answers FILTER_OK when it took the record: the record is the receiver's from
//     then on. FILTER_BUSY: the receiver cannot take it now and the caller still owns it; the
//     caller offers the same record again or deletes it. FILTER_REFUSED: a foreign pin (not the
//     very pointer its input pin's getId() returns) or a null record; the record is deleted.
//     Any other answer is the receiver's own result, and the record is the receiver's as with
//     FILTER_OK.
//   - run() leaves only "stopped", pause() only "running", resume() only "paused"; stop()
//     leaves any state.

#include <mutex>
#include <string>

// The interfaces keep default visibility: their type information must be one across the
// libraries that hold filters and the programs that build graphs of them.
#define NORIX_FILTER_INTERFACE __attribute__((visibility("default")))

namespace Ostrel {
namespace Base {
class MediaPackage;
}

namespace Kel {
namespace Decoder {

using Ostrel::Base::MediaPackage;

// Answers of receive(), as the rules above say.
enum FilterResult : int {
    FILTER_OK = 0,
    FILTER_REFUSED = -4,  // foreign pin or null record; the record is deleted
    FILTER_BUSY = -7,     // the caller still owns the record and offers it again or deletes it
};

enum tagFilterState : int { FILTER_STOPPED = 0, FILTER_RUNNING = 1, FILTER_PAUSED = 2 };

// A new identity text: a random GUID as "{XXXXXXXX-XXXX-xxxx-XXXX-XXXXXXXXXXXX}" (38 characters,
// the third group in lower case). Returned by value, so callers on several threads never share a
// buffer. An empty text when the system gives no random bytes.
std::string createGuidString();

class NORIX_FILTER_INTERFACE IFilter {
public:
    virtual ~IFilter() {}
    virtual char* getGuid() = 0;
    virtual char* getName() = 0;
    virtual tagFilterState getState() = 0;
    virtual bool run() = 0;
    virtual void stop() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    virtual void clean() = 0;
};

class NORIX_FILTER_INTERFACE ISourceFilter : public virtual IFilter {
public:
    // A request for data on the output pin whose identity text is pinId.
    virtual void request(char* pinId) = 0;
};

class NORIX_FILTER_INTERFACE ITargetFilter : public virtual IFilter {
public:
    // Accepts a package only when pinId is the very pointer that its input pin's getId() returns.
    virtual int receive(MediaPackage* package, char* pinId) = 0;
    virtual void endOfStream() = 0;
    virtual void flush() = 0;
};

class IOutputPin;

class NORIX_FILTER_INTERFACE IInputPin {
public:
    virtual ~IInputPin() {}
    virtual const char* getId() = 0;
    virtual std::string getName() = 0;
    virtual int getType() = 0;
    virtual IOutputPin* getConnectedPin() = 0;
    virtual void setConnectedPin(IOutputPin* pin) = 0;
    virtual int receive(MediaPackage* package) = 0;
    virtual void endOfStream() = 0;
    virtual void flush() = 0;
};

class NORIX_FILTER_INTERFACE IOutputPin {
public:
    virtual ~IOutputPin() {}
    virtual const char* getId() = 0;
    virtual std::string getName() = 0;
    virtual IInputPin* getConnectedPin() = 0;
    virtual void connect(IInputPin* pin) = 0;
    virtual void request() = 0;
};

// An input pin of a target filter. Owns nothing: neither its owner nor its peer.
class InputPin : public IInputPin {
public:
    // A null owner prints "Filter cannot be empty" and makes an unusable pin (empty id and name).
    InputPin(const char* id, const std::string& name, int type, ITargetFilter* owner);
    ~InputPin() override;

    const char* getId() override { return id_.c_str(); }
    std::string getName() override { return name_; }
    int getType() override { return type_; }
    IOutputPin* getConnectedPin() override { return connected_; }
    void setConnectedPin(IOutputPin* pin) override { connected_ = pin; }
    // Hands the package to the owner with this pin's own id pointer. Without owner the package
    // is deleted and FILTER_REFUSED returned.
    int receive(MediaPackage* package) override;
    void endOfStream() override;
    // Reaches the owner's endOfStream(), not its flush().
    void flush() override;

    ITargetFilter* owner() const { return owner_; }

private:
    std::string id_;
    std::string name_;
    int type_ = 0;
    ITargetFilter* owner_ = nullptr;
    IOutputPin* connected_ = nullptr;
};

// An output pin of a source filter. connect() records the peer and tells it nothing.
class OutputPin : public IOutputPin {
public:
    OutputPin(const char* id, const std::string& name, ISourceFilter* owner);
    ~OutputPin() override;

    const char* getId() override { return id_.c_str(); }
    std::string getName() override { return name_; }
    IInputPin* getConnectedPin() override { return connected_; }
    void connect(IInputPin* pin) override { connected_ = pin; }
    void request() override;

    ISourceFilter* owner() const { return owner_; }

private:
    std::string id_;
    std::string name_;
    ISourceFilter* owner_ = nullptr;
    IInputPin* connected_ = nullptr;
};

// The identity text, the name and the state of a filter, with the state moves of the rules
// above. Each move returns the state before it. Every call may come from any thread.
class NORIX_FILTER_INTERFACE FilterCore {
public:
    explicit FilterCore(const char* name) : guid_(createGuidString()), name_(name) {}
    char* guid() { return &guid_[0]; }
    char* name() { return &name_[0]; }
    tagFilterState state() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return state_;
    }
    tagFilterState toRunning() { return change(FILTER_STOPPED, FILTER_RUNNING); }
    tagFilterState toStopped() { return change(FILTER_STOPPED, FILTER_STOPPED); }
    tagFilterState toPaused() { return change(FILTER_RUNNING, FILTER_PAUSED); }
    tagFilterState toResumed() { return change(FILTER_PAUSED, FILTER_RUNNING); }

private:
    // To `to` when the state is `from` (any state when `from` is `to`); returns the state before.
    tagFilterState change(tagFilterState from, tagFilterState to) {
        std::lock_guard<std::mutex> lock(mutex_);
        const tagFilterState was = state_;
        if (from == to || state_ == from) state_ = to;
        return was;
    }

    std::string guid_;
    std::string name_;
    mutable std::mutex mutex_;
    tagFilterState state_ = FILTER_STOPPED;
};

// A filter that keeps its identity and state in a FilterCore: the three getters, once. The
// core lives as long as the filter, so a filter's private parts may hold a reference to it.
class NORIX_FILTER_INTERFACE FilterBase : public virtual IFilter {
public:
    char* getGuid() override { return core_.guid(); }
    char* getName() override { return core_.name(); }
    tagFilterState getState() override { return core_.state(); }

protected:
    explicit FilterBase(const char* name) : core_(name) {}
    FilterCore& core() { return core_; }

private:
    FilterCore core_;
};

}  // namespace Decoder
}  // namespace Kel
}  // namespace Ostrel
