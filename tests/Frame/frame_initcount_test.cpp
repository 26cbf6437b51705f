// The library's count of SDK initialisations, as a table of call sequences.

#include <gtest/gtest.h>

#include <string>

#include "ControlFrame/Result.h"
#include "ControlFrame/SdkInitCount.h"

using namespace Ostrel::Controls;

namespace {

TEST(SdkInitCount, SequencesOfInitAndCleanup) {
    struct Case {
        const char* name;
        std::string calls;   // I = init, C = cleanup
        int initCode;        // what the SDK's init answers
        std::string sdk;     // the SDK calls made: i init, c cleanup, f forgetting sessions
        std::string results; // each call's result: 0, or x for the init code
        int count;
    } cases[] = {
        {"once", "IC", 0, "ifc", "00", 0},
        {"nested", "IICC", 0, "ifc", "0000", 0},
        {"cleanup at 0 does nothing", "CIC", 0, "ifc", "000", 0},
        {"extra cleanups stay at 0", "ICCCI", 0, "ifci", "00000", 1},
        {"failing init retried", "II", -201, "ii", "xx", 0},
        {"failing init, cleanup does nothing", "IC", -201, "i", "x0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LastErrorCode() = 7;
        SdkInitCount count;
        std::string sdk, results;
        for (char call : c.calls) {
            int code;
            if (call == 'I') {
                code = count.init([&] { sdk += 'i'; return c.initCode; });
            } else {
                code = count.cleanup([&] { sdk += 'f'; }, [&] { sdk += 'c'; return 0; });
            }
            results += code == 0 ? '0' : code == c.initCode ? 'x' : '?';
        }
        EXPECT_EQ(sdk, c.sdk);
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(count.count(), c.count);
        // Init resets the last error and stores a failure; cleanup leaves it alone.
        EXPECT_EQ(LastErrorCode(), c.initCode);
    }
    LastErrorCode() = 0;
}

TEST(SdkInitCount, CleanupCodeOfTheSdkIsTheResult) {
    SdkInitCount count;
    ASSERT_EQ(count.init([] { return 0; }), 0);
    LastErrorCode() = -5;
    EXPECT_EQ(count.cleanup(nullptr, [] { return -206; }), -206);
    EXPECT_EQ(LastErrorCode(), -5);
    LastErrorCode() = 0;
}

}  // namespace
