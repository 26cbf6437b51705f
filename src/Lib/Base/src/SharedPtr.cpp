#include "Base/SharedPtr.h"

namespace Ostrel {
namespace Base {

AtomicCount::~AtomicCount() {}

}  // namespace Base
}  // namespace Ostrel
