// <sys/sysmacros.h> defines function-like macros major() and minor(); the accessors of
// AppVersionInfo's Major and Minor fields must still compile and work after it.

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "Protocol/Messages.h"

TEST(ProtocolSysMacros, VersionAccessorsSurviveTheGlibcMacros) {
    Ostrel::Kel::Protocol::AppVersionInfo version;
    version.set_major(4);
    version.set_minor(2);
    EXPECT_EQ(version.major(), 4u);
    EXPECT_EQ(version.minor(), 2u);
    EXPECT_EQ(Ostrel::Kel::Protocol::serializeMessage(version), std::string("\x08\x04\x10\x02", 4));
}
