// The testbed's world file: the committed example reads, lookups find cameras and records by
// URL, and malformed worlds are refused with a reason instead of half-read.

#include <gtest/gtest.h>

#include <string>

#include "testbed/World.h"

namespace {

// The source tree comes from the build: __FILE__ is relative when the compiler cache rewrites
// paths, and tests run in the build tree.
std::string exampleWorld() { return std::string(MEDIADOCK_SOURCE_DIR) + "/testbed/worlds/example.json"; }

}  // namespace

TEST(TestbedWorld, ExampleWorldReadsAndAnswersLookups) {
    testbed::World w;
    std::string error;
    ASSERT_TRUE(testbed::World::load(exampleWorld(), w, &error)) << error;
    EXPECT_EQ(w.organizations.size(), 2u);
    EXPECT_EQ(w.cameras.size(), 3u);
    ASSERT_NE(w.findUser("operator"), nullptr);
    EXPECT_EQ(w.findUser("nobody"), nullptr);
    EXPECT_NE(w.findUserByToken("token-operator"), nullptr);
    EXPECT_EQ(w.findUserByToken(""), nullptr);  // a user without token is not found by an empty one
    ASSERT_NE(w.findCamera("VDR://local/dvsid=1001/camera=2"), nullptr);
    EXPECT_EQ(w.findCamera("VDR://local/dvsid=1001/camera=2?Label=3")->id, 2u);
    EXPECT_EQ(w.findCamera("VDR://local/dvsid=1001/camera=9"), nullptr);
    const testbed::World::Record* r =
        w.findRecord("VDR://local/dvsid=1002/camera=1?starttime=20160616T120500Z&stoptime=20160616T121000Z");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->frames, 75);
    EXPECT_EQ(w.findRecord("VDR://local/dvsid=1002/camera=1?starttime=20160616T110000Z&stoptime=20160616T121000Z"),
              nullptr);
    EXPECT_EQ(w.findRecord("VDR://local/dvsid=1001/camera=2"), nullptr);  // no record of that camera
}

TEST(TestbedWorld, MalformedWorldsAreRefused) {
    const char* bad[] = {
        "",
        "[1, 2]",
        "{\"users\": 5}",
        "{\"users\": [{\"password\": \"x\"}]}",
        "{\"cameras\": [{\"id\": -1, \"url\": \"u\"}]}",
        "{\"cameras\": [{\"id\": 1, \"dvs\": 77, \"url\": \"u\"}]}",
        "{\"records\": [{\"camera\": 1, \"frames\": 0}]}",
        "{\"records\": [{\"camera\": 1, \"frameRate\": 0}]}",
        "{\"records\": [{\"camera\": 1, \"frameRate\": 61}]}",
        "{\"decoders\": [{\"id\": 1, \"type\": \"t\", \"version\": \"v\", \"codecs\": [\"h264\"]}]}",
        "{\"users\": [{\"name\": \"a\"}],",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        testbed::World w;
        w.users.push_back(testbed::World::User());
        std::string error;
        EXPECT_FALSE(testbed::World::parse(text, w, &error));
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(w.users.size(), 1u);  // the target is left as it was
    }
}
