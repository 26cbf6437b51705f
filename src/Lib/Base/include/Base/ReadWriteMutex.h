#pragma once

#include "Base/BaseExport.h"

namespace Ostrel {
namespace Base {

// Many readers or one writer. Not recursive: a thread must not take it twice, nor upgrade
// a read lock to a write lock. Writers are preferred over new readers, so a steady flow of
// readers cannot starve a writer.
class BASE_API ReadWriteMutex {
public:
    ReadWriteMutex();
    ~ReadWriteMutex();
    ReadWriteMutex(const ReadWriteMutex&) = delete;
    ReadWriteMutex& operator=(const ReadWriteMutex&) = delete;

    bool enterread();
    bool enterwrite();
    bool tryenterread();
    bool tryenterwrite();
    // Releases the read or write lock the calling thread holds.
    bool leave();

private:
    struct Impl;
    Impl* m_impl;
};

}  // namespace Base
}  // namespace Ostrel
