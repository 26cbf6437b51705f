#pragma once

// The result layer of the controls: every method answers one JSON text.
//
//  - Error form, also for a success without data: {"ErrorMessage": text, "ErrorState": code}
//    where text is getErrorText(code) ("" for a code outside the table).
//  - Success form with data: {"ErrorMessage": "成功", "ErrorState": 0, "ResultInfo": value}.
//  - Texts are laid out by toStyledText (StyledJson.h): sorted keys, 3-blank indent, UTF-8
//    as it is, final line feed. A member given no value (an empty list) is written as null.
//
// Each control library compiles this layer in and so has its own LastErrorCode: a plain int,
// 0 until a method stores a failure, read and written only on the control's apartment
// thread. Callbacks on SDK threads may build texts with these classes but never touch it.

#include <map>
#include <string>

#include <json/value.h>

#include "COM/BSTR.h"
#include "COM/Types.h"
#include "ControlFrame/StyledJson.h"

namespace Ostrel {
namespace Controls {

struct ErrorCodeRow {
    int code;
    const char* text;
};

// The codes the controls report of their own; the SDK's codes pass through as they are.
enum ControlCode : int {
    kCodeUnknown = -1,
    kCodeNotSupported = -9,
    kCodeBadTime = -10,
    kCodeNoWriteAccess = -11,
    kCodeBadParam = -103,
    kCodeNoObject = -202,
    kCodeHandleNotFreed = -212,
    kCodeNoValidPath = -301,
    kCodeFileOpenFailed = -302,
};

// The 58 result codes the controls report, with their texts.
extern const ErrorCodeRow ErrorCodeTable[58];

// The text of code, or "" when the table has no such code.
const char* getErrorText(int code);

// The library's last error (0 until set).
int& LastErrorCode();

// A result text. Each concrete class overrides one of the two slots; the other gives "".
class Serialization {
public:
    virtual ~Serialization();
    // A result that is one fixed record.
    virtual void serializeRecord(std::string& out);
    // A result built from a container.
    virtual void serializeCollection(std::string& out);
};

class ErrorStateSerialization : public Serialization {
public:
    ErrorStateSerialization(int code, const std::string& text) : m_code(code), m_text(text) {}
    void serializeRecord(std::string& out) override;

private:
    int m_code;
    std::string m_text;
};

class SingleResultInfoSerialization : public Serialization {
public:
    // An empty key is ignored; a key given twice keeps the last value.
    void add(const std::string& key, const Json::Value& value);
    void serializeCollection(std::string& out) override;

private:
    std::map<std::string, Json::Value> m_members;
};

// {"ErrorMessage": "成功", "ErrorState": 0, "ResultInfo": resultInfo}.
Json::Value buildResultEnvelope(const Json::Value& resultInfo);
// The same, taking the value over (a long list is not copied).
Json::Value buildResultEnvelope(Json::Value&& resultInfo);

// The error form of code with its table text.
std::string errorResult(int code);
// The error form of a failure, its code kept as the library's last error.
std::string fail(int code);
// The error form of a call's code: 0 is a success without data, any other a failure (fail).
std::string outcome(int code);
// The success form around resultInfo.
std::string successResult(const Json::Value& resultInfo);
std::string successResult(Json::Value&& resultInfo);

// A method's text as the BSTR it returns (the caller owns it); null when memory runs out.
COM::BSTR resultToBstr(const std::string& text);

}  // namespace Controls
}  // namespace Ostrel
