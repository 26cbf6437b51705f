#pragma once

// The reserved header keys that carry a message's route: the module and method it is for and
// the ones it came from.

namespace Ostrel {
namespace ZRQ {

constexpr char kDstModule[] = "_sys_DstModule";
constexpr char kDstMethod[] = "_sys_DstMethod";
constexpr char kSrcModule[] = "_sys_SrcModule";
constexpr char kSrcMethod[] = "_sys_SrcMethod";

}  // namespace ZRQ
}  // namespace Ostrel
