#include "Base/Singleton.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Base/KeptThread.h"

namespace Ostrel {
namespace Base {

namespace {

// The process-wide registry. It is created on first use and never freed, so that a late
// instance() call during process exit finds it (and is refused) instead of touching freed
// memory.
struct Registry {
    Mutex lock;
    // level -> sub-level -> class name -> holder
    std::map<unsigned, std::map<unsigned, std::map<std::string, SingleHolderInstance*>>> levels;
    bool tearingDown = false;
    bool finished = false;
    unsigned currentLevel = 0;     // the (level, sub-level) being torn down
    unsigned currentSubLevel = 0;
};

std::atomic<bool> g_tearingDown{false};
// SingleHolderInstance::generation(); changed under the registry lock.
std::atomic<uint64_t> g_generation{1};

pid_t g_registryPid = 0;

void destroyAtExit() {
    // A child made by fork() without exec has none of the parent's threads: tearing down
    // the singletons there would wait for threads that do not exist.
    if (getpid() != g_registryPid) return;
    SingleHolderInstance::destroyAllInstances();
    // The threads kept for later work end with the singletons that used them: a host that exits
    // without the SDK's Cleanup leaves none of them parked while the process ends.
    KeptThread::endParked();
}

Registry& registry() {
    static Registry* r = [] {
        Registry* created = new Registry;
        g_registryPid = getpid();
        // Runs at process exit, or when this library is unloaded.
        std::atexit(&destroyAtExit);
        return created;
    }();
    return *r;
}

}  // namespace

SingleHolderInstance::~SingleHolderInstance() {}

void SingleHolderInstance::lockInstanceMap() { registry().lock.enter(); }
void SingleHolderInstance::unlockInstanceMap() { registry().lock.leave(); }

SingleHolderInstance* SingleHolderInstance::findInstanceHolder(unsigned level, unsigned subLevel,
                                                               const char* typeName) {
    if (!typeName) return nullptr;
    Registry& r = registry();
    auto l = r.levels.find(level);
    if (l == r.levels.end()) return nullptr;
    auto s = l->second.find(subLevel);
    if (s == l->second.end()) return nullptr;
    auto n = s->second.find(typeName);
    return n == s->second.end() ? nullptr : n->second;
}

bool SingleHolderInstance::addInstanceObjectHolder(unsigned level, unsigned subLevel,
                                                   const char* typeName) {
    if (!typeName) return false;
    Registry& r = registry();
    auto& names = r.levels[level][subLevel];
    return names.emplace(typeName, this).second;
}

bool SingleHolderInstance::creationAllowed(unsigned level, unsigned subLevel) {
    Registry& r = registry();
    if (r.finished) return false;
    if (!r.tearingDown) return true;
    if (level != r.currentLevel) return level < r.currentLevel;
    return subLevel < r.currentSubLevel;
}

void SingleHolderInstance::destroyAllInstances() {
    Registry& r = registry();
    {
        AutoLocker guard(&r.lock);
        if (r.tearingDown) return;
        r.tearingDown = true;
        g_tearingDown.store(true, std::memory_order_release);
        g_generation.fetch_add(1, std::memory_order_acq_rel);
        r.currentLevel = ~0u;
        r.currentSubLevel = ~0u;
    }
    for (;;) {
        std::map<std::string, SingleHolderInstance*> names;
        {
            AutoLocker guard(&r.lock);
            // Highest level, then highest sub-level, that still holds something. Holders
            // registered meanwhile (only possible below the current position) are found
            // on a later round.
            while (!r.levels.empty() && r.levels.rbegin()->second.empty())
                r.levels.erase(std::prev(r.levels.end()));
            if (r.levels.empty()) {
                r.finished = true;
                break;
            }
            auto level = std::prev(r.levels.end());
            auto sub = std::prev(level->second.end());
            r.currentLevel = level->first;
            r.currentSubLevel = sub->first;
            names.swap(sub->second);
            level->second.erase(sub);
        }
        // Ascending byte order of the class names; the registry lock is not held, so the
        // destructors may use singletons of lower levels.
        for (auto& entry : names) delete entry.second;
    }
}

void SingleHolderInstance::destroyInstancesOf(const void* address) {
    Dl_info library{};
    if (!address || !::dladdr(address, &library) || !library.dli_fbase) return;
    Registry& r = registry();
    std::vector<SingleHolderInstance*> doomed;
    {
        AutoLocker guard(&r.lock);
        if (r.tearingDown) return;
        // Highest level and sub-level first; names in ascending order within one.
        for (auto level = r.levels.rbegin(); level != r.levels.rend(); ++level)
            for (auto sub = level->second.rbegin(); sub != level->second.rend(); ++sub)
                for (auto name = sub->second.begin(); name != sub->second.end();) {
                    Dl_info code{};
                    const void* holderCode = name->second->holderCode();
                    if (holderCode && ::dladdr(holderCode, &code) && code.dli_fbase == library.dli_fbase) {
                        doomed.push_back(name->second);
                        name = sub->second.erase(name);
                    } else {
                        ++name;
                    }
                }
        // What instance() remembered of them goes before they do.
        if (!doomed.empty()) g_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    // Without the registry lock, as at tear-down: a destructor may use singletons of lower levels.
    for (SingleHolderInstance* holder : doomed) delete holder;
}

bool SingleHolderInstance::tearingDown() { return g_tearingDown.load(std::memory_order_acquire); }

uint64_t SingleHolderInstance::generation() { return g_generation.load(std::memory_order_acquire); }

bool SingleHolderInstance::rememberable(uint64_t found) {
    return !registry().tearingDown && g_generation.load(std::memory_order_relaxed) == found;
}

const char* SingleHolderInstance::typeNameOf(const std::type_info& type) {
    static std::mutex lock;
    static auto* names = new std::map<std::string, std::string>();
    std::lock_guard<std::mutex> guard(lock);
    const char* mangled = type.name();
    auto it = names->find(mangled);
    if (it != names->end()) return it->second.c_str();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string readable = (status == 0 && demangled) ? demangled : mangled;
    std::free(demangled);
    return names->emplace(mangled, readable).first->second.c_str();
}

}  // namespace Base
}  // namespace Ostrel
