/*
 * Pairs a numeric code with a message; an empty message is replaced by what kelErrorText returns
 * for the code read as signed, so 0xFFFFFF2E is looked up as -210.
 */
#include "MediaDock/CmdResponse.h"

#include "ZRQClient/KELError.h"

namespace Ostrel {
namespace MediaDock {

CmdResponse::ErrorInfo::ErrorInfo(uint32_t c, const std::string& t) : code(0) {
    setErrorInfo(c, t);
}

CmdResponse::ErrorInfo::ErrorInfo(const ErrorInfo& other) = default;

CmdResponse::ErrorInfo& CmdResponse::ErrorInfo::operator=(const ErrorInfo& other) = default;

CmdResponse::ErrorInfo::~ErrorInfo() = default;

void CmdResponse::ErrorInfo::setErrorInfo(uint32_t c, const std::string& t) {
    code = c;
    if (t.empty()) {
        text = Kel::Public::kelErrorText(static_cast<int32_t>(c));
    } else {
        text = t;
    }
}

}  // namespace MediaDock
}  // namespace Ostrel
