// bench-libs: Base
// The cost of an uncontended lock and unlock pair made inside the libraries (Base::Mutex, whose
// enter and leave call the C library from libBase) against the same pair of calls made by this
// program directly, on a recursive mutex as Base::Mutex uses. In a build with the timing noise
// (NORIX_TIMING_NOISE, the test builds) libBase's calls go through its __wrap_ functions; in an
// installed build they go to the C library straight. Run the same program against both libBase
// builds (LD_LIBRARY_PATH=<prefix>/lib picks the installed one) to compare them.
//
// Prints ns per pair of each (the median of 9 rounds of 4 million pairs) and
// RATIO lock_pair_library_over_direct (above 1: the library's pair costs more).

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "Base/Mutex.h"

namespace {

constexpr int kPairs = 4000000;
constexpr int kRounds = 9;

template <class F>
double nsPerPair(F&& pair) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kPairs; ++i) pair();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / kPairs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    Ostrel::Base::Mutex library;
    pthread_mutex_t direct;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&direct, &attr);
    pthread_mutexattr_destroy(&attr);
    Ostrel::Base::ILockerObjcPtr* viaLibrary = &library;  // called as the libraries call it

    std::vector<double> lib, dir;
    for (int r = 0; r < kRounds + 1; ++r) {  // the first round warms up
        const double d = nsPerPair([&] {
            pthread_mutex_lock(&direct);
            benchmark::ClobberMemory();
            pthread_mutex_unlock(&direct);
        });
        const double l = nsPerPair([&] {
            viaLibrary->enter();
            benchmark::ClobberMemory();
            viaLibrary->leave();
        });
        if (r == 0) continue;
        dir.push_back(d);
        lib.push_back(l);
    }
    // Asked of the loaded libBase itself, so that the program runs against any build of it.
    const bool wrapped = ::dlsym(RTLD_DEFAULT, "__wrap_pthread_mutex_lock") != nullptr;
    std::printf("libBase %s the timing noise's wraps\n", wrapped ? "with" : "without");
    std::printf("lock+unlock pair, direct:           %.2f ns\n", median(dir));
    std::printf("lock+unlock pair, inside libraries: %.2f ns\n", median(lib));
    std::printf("RATIO lock_pair_library_over_direct %.3f\n", median(lib) / median(dir));
    pthread_mutex_destroy(&direct);
    return 0;
}
