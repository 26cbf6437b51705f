#pragma once

// Small pieces that several parts of the SDK share: the platform modules it talks to, the
// longest wait a caller may ask for, and the copy of a text into a fixed record field.

#include <cstddef>
#include <string>

#include "Base/StringUtil.h"

namespace Ostrel {
namespace NorixSdk {

// The platform module that answers the SDK's requests, and the module name the SDK sends as.
constexpr const char* kUserManagerModule = "NORIX_UserManager";
constexpr const char* kClientModule = "Client_KELSDK";

// Longer time-outs asked for by a caller are cut to this.
constexpr int kMaxTimeoutSeconds = 3600;

// Copies `text` into a fixed-size record field, cut to fit and always terminated.
template <size_t N>
void copyText(char (&field)[N], const std::string& text) {
    Base::strncpy(field, unsigned(N), text.c_str(), unsigned(text.size()));
}

}  // namespace NorixSdk
}  // namespace Ostrel
