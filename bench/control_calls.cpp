// bench-libs: BasicInfoCore testbed MediaDock ZRQClient ZRQ Protocol Base
//
// The basic-information control's call overhead. NORIX_ActiveX_Version called by name through
// IDispatch as a host calls it (name lookup, argument check, the call, the BSTR result) beside
// the same method called directly in C++; and NORIX_ActiveX_GetDvsList of 1,000 DVSs from the
// testbed (32 pages, 1,000 records serialised to JSON, the BSTR) beside the SDK's paging alone
// (the same 32 NORIX_SDK_GetDvsList calls into one reused page). Each figure is the minimum and
// median of several repetitions; the ratios are printed at the end.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "BasicInfoControl.h"
#include "COM/BSTR.h"
#include "COM/Dispatch.h"
#include "RateReporter.h"
#include "ZRQClient/ZRQClientManager.h"
#include "SdkBenchPlatform.h"
#include "norix/norix_sdk.h"

namespace {

using namespace Ostrel::COM;
using namespace Ostrel::Controls;

// Four benchmarks run in two pairs, and main looks their rates up by name in a RateReporter to
// print each pair's ratio. The two list benchmarks share one lazily built Platform, which holds
// the testbed, an initialised control and a logged-in session; the two version benchmarks never
// touch it. Calls made as a host makes them go through invokeByName, so the name lookup is paid
// again on each iteration.
constexpr int kDvsCount = 1000;

// The destructor also runs after a constructor that returned early, so control may still be null
// there. Only ok tells a benchmark that each setup step succeeded.
struct Platform : SdkBenchPlatform {
    IDispatch* control = nullptr;
    uint32_t session = 0;
    bool ok = false;

    Platform() {
        // The same 12 is passed as the centre by both list benchmarks, so the three places must
        // change together.
        world.centre = 12;
        // Ids run from 1000 to 1999, named "DVS 1000" to "DVS 1999". The world is filled before
        // the services start.
        for (int i = 0; i < kDvsCount; ++i) {
            testbed::World::Dvs d;
            d.id = 1000 + static_cast<uint32_t>(i);
            d.name = "DVS " + std::to_string(d.id);
            d.address = "127.0.0.1";
            world.dvss.push_back(d);
        }
        world.users.push_back({"alice", "secret", "", ""});
        if (!startServices()) return;
        startUsers();
        if (!startWeb()) return;
        control = static_cast<IDispatch*>(new BasicInfoControl());
        // Success is recognised by this exact text, spaces around the colon included; a change in
        // the JSON formatting would leave ok false.
        if (initMethod().find("\"ErrorState\" : 0") == std::string::npos) return;
        ok = login(&session, "alice", "secret");
    }
    ~Platform() {
        if (control) control->Release();
        cleanupMethod();
        stopTestbed();
    }
};

// Built on first use and kept in a raw pointer, so nothing destroys it until main does. It must
// not be called after that, because the pointer is not reset.
Platform* platform() {
    static Platform* p = new Platform();
    return p;
}

// One call by name with its arguments, as a host makes it; the BSTR result is freed.
bool invokeByName(IDispatch* d, const char16_t* name, std::vector<Variant>& reversedArgs) {
    DISPID id;
    const OLECHAR* names[1] = {name};
    if (d->GetIDsOfNames(GUID_NULL, names, 1, LOCALE_EN_US, &id) != S_OK) return false;
    // IDispatch takes positional arguments last first, which is why the caller passes them already
    // reversed. The final 0 says that none of them is named.
    DISPPARAMS params = {reversedArgs.empty() ? nullptr : reversedArgs.data(), nullptr,
                         static_cast<uint32_t>(reversedArgs.size()), 0};
    Variant result;
    uint32_t argError = 0;
    return d->Invoke(id, GUID_NULL, LOCALE_EN_US, DISPATCH_METHOD, &params, &result, nullptr, &argError) == S_OK &&
           result.vt == VT_BSTR;
}

void BM_DirectVersion(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = versionMethod();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HostVersion(benchmark::State& state) {
    IDispatch* control = static_cast<IDispatch*>(new BasicInfoControl());
    std::vector<Variant> none;
    for (auto _ : state) {
        if (!invokeByName(control, u"NORIX_ActiveX_Version", none)) {
            state.SkipWithError("call failed");
            break;
        }
    }
    control->Release();
    state.SetItemsProcessed(state.iterations());
}

void BM_SdkPaging(benchmark::State& state) {
    Platform* p = platform();
    if (!p->ok) {
        state.SkipWithError("no platform");
        return;
    }
    // Allocated once outside the timed loop, so the baseline carries no allocation per page.
    std::unique_ptr<NORIX_SDK_DvsListInfos> page(new NORIX_SDK_DvsListInfos);
    std::memset(page.get(), 0, sizeof(*page));
    for (auto _ : state) {
        uint32_t total = 0, collected = 0, index = 0;
        do {
            // An empty page counts as a failure; otherwise collected would stop growing and the
            // loop could run forever while total is still higher.
            if (NORIX_SDK_GetDvsList(p->session, 12, index++, &total, page.get()) != 0 || page->count == 0) {
                state.SkipWithError("page failed");
                return;
            }
            collected += page->count;
        } while (collected < total);
        if (collected != kDvsCount) state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ControlGetDvsList(benchmark::State& state) {
    Platform* p = platform();
    if (!p->ok) {
        state.SkipWithError("no platform");
        return;
    }
    std::vector<Variant> args;  // reversed: centre, then session
    args.emplace_back(12);
    args.emplace_back(static_cast<int32_t>(p->session));
    for (auto _ : state) {
        if (!invokeByName(p->control, u"NORIX_ActiveX_GetDvsList", args)) {
            state.SkipWithError("call failed");
            break;
        }
    }
    // One item is one whole list, not one DVS, so the rate compares directly with BM_SdkPaging.
    state.SetItemsProcessed(state.iterations());
}

constexpr int kRepetitions = 5;
BENCHMARK(BM_DirectVersion)->MinTime(0.2)->Repetitions(kRepetitions);
BENCHMARK(BM_HostVersion)->MinTime(0.2)->Repetitions(kRepetitions);
// Wall time is used for the list pair because a call also waits for work done on other threads,
// which the calling thread's CPU time would miss.
BENCHMARK(BM_SdkPaging)->MinTime(0.5)->Repetitions(kRepetitions)->UseRealTime();
BENCHMARK(BM_ControlGetDvsList)->MinTime(0.5)->Repetitions(kRepetitions)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The lookup names must match the registrations exactly: MinTime(0.2) appears as
    // min_time:0.200, and UseRealTime adds /real_time.
    const std::string reps = "/repeats:" + std::to_string(kRepetitions);
    const auto direct = reporter.figures("BM_DirectVersion/min_time:0.200" + reps);
    const auto host = reporter.figures("BM_HostVersion/min_time:0.200" + reps);
    const auto sdk = reporter.figures("BM_SdkPaging/min_time:0.500" + reps + "/real_time");
    const auto control = reporter.figures("BM_ControlGetDvsList/min_time:0.500" + reps + "/real_time");
    std::printf("\ncalls per second (min / median of %d runs)\n", kRepetitions);
    std::printf("  NORIX_ActiveX_Version: direct C++ %.0f / %.0f, by name through IDispatch %.0f / %.0f\n",
                direct.first, direct.second, host.first, host.second);
    // Both medians are divisors, hence the guard. For example, 2,000,000 direct and 1,000,000 by
    // name give 0.500 and 1.00 - 0.50 = 0.50 us added.
    if (direct.second > 0 && host.second > 0)
        std::printf("    by name / direct (medians) %.3f (%.2f us added per call)\n", host.second / direct.second,
                    1e6 / host.second - 1e6 / direct.second);
    std::printf("  %d DVSs: SDK paging alone %.1f / %.1f lists, NORIX_ActiveX_GetDvsList %.1f / %.1f lists\n",
                kDvsCount, sdk.first, sdk.second, control.first, control.second);
    if (sdk.second > 0 && control.second > 0)
        std::printf("    control / SDK paging (medians) %.3f (%.2f ms added per list)\n", control.second / sdk.second,
                    1e3 / control.second - 1e3 / sdk.second);
    // Stops the testbed before exit. If a filter skipped both list benchmarks, this call first
    // builds the platform and then destroys it.
    delete platform();
    benchmark::Shutdown();
    return 0;
}
