// norix-regsvr [-u] LIBRARY...: registers (or with -u unregisters) the classes of control
// libraries in the class registry by calling their DllRegisterServer / DllUnregisterServer.

#include <dlfcn.h>
#include <stdlib.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "COM/Interfaces.h"
#include "COM/Registry.h"

using namespace Ostrel::COM;

namespace {

// Returns 2, which main passes on as the exit status, so a bad command line differs from a failed
// library (1).
int usage() {
    std::fprintf(stderr, "usage: norix-regsvr [-u] LIBRARY...\n"
                         "  registers the classes of each library in %s\n"
                         "  -u  unregisters them\n",
                 registryFolder().c_str());
    return 2;
}

bool process(const char* library, bool unregister) {
    const char* entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    char path[PATH_MAX];
    // An absolute path contains a slash, so dlopen opens exactly this file; a bare name would be
    // looked up in the library search path instead.
    if (!realpath(library, path)) {
        std::fprintf(stderr, "norix-regsvr: %s: %s\n", library, std::strerror(errno));
        return false;
    }
    // RTLD_NOW resolves undefined functions here, so a missing one is reported as a load error
    // before the entry point runs.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        std::fprintf(stderr, "norix-regsvr: %s: %s\n", path, dlerror());
        return false;
    }
    auto entry = reinterpret_cast<DllRegisterServerFunction>(dlsym(handle, entryName));
    if (!entry) {
        std::fprintf(stderr, "norix-regsvr: %s: no %s\n", path, entryName);
        return false;
    }
    HRESULT code = entry();
    if (FAILED(code)) {
        std::fprintf(stderr, "norix-regsvr: %s: %s failed: %s\n", path, entryName, hresultName(code).c_str());
        return false;
    }
    std::printf("%s %s\n", unregister ? "unregistered" : "registered", path);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool unregister = false;
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "-u") == 0) {
        unregister = true;
        ++first;
    }
    // With "-u" alone, first is 2 and equals argc, so usage is shown.
    if (first >= argc || argv[first][0] == '-') return usage();
    bool ok = true;
    // process() stands left of && so that it runs for each library even after one failed; the
    // other order would skip the rest.
    for (int i = first; i < argc; ++i) ok = process(argv[i], unregister) && ok;
    return ok ? 0 : 1;
}
