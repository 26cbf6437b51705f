// A User left in a static object, logged in with a live channel running, and destroyed by the
// process exit: the exit must be clean whether the User was made before main or on first use,
// and when its holder ends the client manager's session before the User goes.

#include <sys/wait.h>

#include <cstdio>

#include "../Base/RunCommand.h"
#include "DockPlatform.h"

using namespace docktest;

class UserExit : public DockPlatform {
protected:
    void SetUp() override {
        DockPlatform::SetUp();
        if (HasFatalFailure()) return;
        auto c = std::make_shared<testbed::StreamContent>();
        ASSERT_TRUE(testbed::StreamContent::makeH264(*c, 30));
        testbed::SessionPlan plan;
        plan.kind = testbed::SessionPlan::Live;
        plan.loop = true;
        plan.pace = 4.0;
        plan.content = c;
        userManager->setPlan("startLiveStream", plan);
    }
};

TEST_F(UserExit, StaticUserIsTornDownCleanlyAtExit) {
    for (const char* mode : {"global", "local", "late-manager"}) {
        SCOPED_TRACE(mode);
        const std::string command = std::string("'") + MEDIADOCK_EXIT_HELPER + "' " + mode + " '" + broker.url() +
                                    "' '" + queueFile + "' 2>&1";
        const testrun::CommandResult ran = testrun::runCommand(command);
        ASSERT_TRUE(ran.started);
        const std::string& text = ran.output;
        ASSERT_TRUE(ran.exited()) << "the helper died of a signal; output:\n" << text;
        EXPECT_EQ(ran.exitCode(), 0) << text;
        EXPECT_NE(text.find("RUNNING"), std::string::npos) << text;
        // The sanitizers report through the output and a non-zero exit; say so plainly.
        EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    }
}
