#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <typeinfo>
#include <vector>

#include "Base/Singleton.h"
#include "ZRS/ZRS_Session.h"

using namespace Ostrel::ZRS;
using Ostrel::Base::SingleHolderInstance;

// The process-wide manager is a foundation singleton at level 3, sub-level 0: the registry
// destroys it at unload after the stream-acquisition singletons and before the message-queue
// manager and the foundation's own. Threads racing for it all get the one object.
TEST(SessionManagerSingleton, OneInstanceRegisteredAtLevelThree) {
    const char* name = SingleHolderInstance::typeNameOf(typeid(ZRS_SessionManager));
    std::vector<std::thread> threads;
    std::vector<ZRS_SessionManager*> got(8, nullptr);
    std::atomic<bool> go{false};
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            got[i] = ZRS_SessionManager::instance();
        });
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    for (auto* p : got) EXPECT_EQ(p, got[0]);
    EXPECT_EQ(ZRS_SessionManager::instance(), got[0]);

    SingleHolderInstance::lockInstanceMap();
    SingleHolderInstance* atThree = SingleHolderInstance::findInstanceHolder(3, 0, name);
    SingleHolderInstance* elsewhere = SingleHolderInstance::findInstanceHolder(0, 0, name);
    SingleHolderInstance::unlockInstanceMap();
    EXPECT_NE(atThree, nullptr);
    EXPECT_EQ(elsewhere, nullptr);

    // Made without private state: a call that needs it fails softly until init.
    EXPECT_EQ(got[0]->listenPort(), 0);
    EXPECT_FALSE(got[0]->unInit());
}
