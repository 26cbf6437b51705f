#pragma once

// The filter framework: filters with a common life cycle, and input and output pins that connect
// one filter to the next. A playback graph creates the filters, connects their pins and drives
// their states; media records travel downstream through InputPin::receive.
//
// Ownership: a MediaPackage handed to receive() belongs to the receiver from then on, except when
// the receiver answers -7 (busy): then the caller still owns it and offers it again or deletes it.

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

// Result codes of the filters.
enum FilterResult : int {
    FILTER_OK = 0,
    FILTER_REFUSED = -4,  // foreign pin or no usable package
    FILTER_BUSY = -7,     // offer the same package again; the caller still owns it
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
    // is deleted and -4 returned.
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

}  // namespace Decoder
}  // namespace Kel
}  // namespace Ostrel
