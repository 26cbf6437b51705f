#pragma once

// Small pieces that several parts of the SDK share: the platform modules it talks to, the
// longest wait that fits, and the copy of a text into a fixed record field.

#include <cstddef>
#include <limits>
#include <string>

#include "Base/StringUtil.h"

namespace Ostrel {
namespace NorixSdk {

// The platform module that answers the SDK's requests, and the module name the SDK sends as.
constexpr const char* kUserManagerModule = "NORIX_UserManager";
constexpr const char* kClientModule = "Client_KELSDK";

// A caller's time-out in seconds is waited as milliseconds in an int; longer ones, whose
// milliseconds would not fit, are cut to this (about 24 days).
constexpr int kMaxTimeoutSeconds = std::numeric_limits<int>::max() / 1000;

// Copies `text` into a fixed-size record field, cut to fit and always terminated.
template <size_t N>
void copyText(char (&field)[N], const std::string& text) {
    Base::strncpy(field, unsigned(N), text.c_str(), unsigned(text.size()));
}

}  // namespace NorixSdk
}  // namespace Ostrel
