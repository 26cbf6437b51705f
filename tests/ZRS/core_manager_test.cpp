#include <gtest/gtest.h>

#include "ManagerCore.h"
#include "Network/IOWorker.h"

using namespace Ostrel::ZRS;

// Both roles (the client role without bandwidth accounting, the server role with it) schedule
// on the setting (1, 4, 8), whatever thread setting the caller gives the network side.
TEST(ManagerCore, TaskManagerUsesItsOwnThreadSettingInBothRoles) {
    const unsigned expected = Ostrel::Network::IOWorker::ThreadNum(1, 4, 8).getNum();
    for (bool bandwidth : {false, true}) {
        ZRS_SesseionManagerInternal core("core", Ostrel::Network::IOWorker::ThreadNum(1, 1, 1),
                                         bandwidth);
        ASSERT_TRUE(core.taskManager);
        EXPECT_EQ(core.taskManager->workerCount(), expected) << bandwidth;
        core.stop();
    }
}
