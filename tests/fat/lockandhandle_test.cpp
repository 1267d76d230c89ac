/*
 * Checks two resource guards with real threads and real descriptors: a section that its owning
 * thread may enter repeatedly while other threads wait, and a wrapper that closes a descriptor at
 * most once. The threads use the section and the data by reference, so they are joined before
 * those locals go out of scope.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lkspcommon/handlemanager.h"
#include "lksprestore/lkspcriticalsection.h"

TEST(CriticalSection, IsReentrantAndExcludesOtherThreads)
{
    LKSPCriticalSection section;
    section.Lock();
    section.Lock();  // the owning thread enters again
    std::atomic<bool> entered{false};
    std::thread other([&] {
        CriticalSectionLock hold(section);
        entered = true;
    });
    // The pause gives the other thread time to start and block, so that a section that let it in
    // would be noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered);
    section.Unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered);
    // Two Lock calls need two Unlock calls; only this second one lets the other thread in.
    section.Unlock();
    other.join();
    EXPECT_TRUE(entered);
}

TEST(CriticalSection, GuardsAListAgainstLostUpdates)
{
    LKSPCriticalSection section;
    std::vector<int> list;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                CriticalSectionLock hold(section);
                list.push_back(i);
            }
        });
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(list.size(), 40000u);
}

TEST(HandleManager, ClosesOnceAndNeverANonHandle)
{
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    {
        HandleManager reader(pipeEnds[0]);
        EXPECT_EQ(reader.close(), 0);
        EXPECT_EQ(reader.get(), HandleManager::kNoHandle);
        // The number is free now; a file opened next may take it. A second
        // close must leave that file alone.
        const int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(reader.close(), 0);
        EXPECT_EQ(::fcntl(reused, F_GETFD), FD_CLOEXEC);
        ::close(reused);
    }
    {
        // -1 is what a failed open returns, so there is nothing to close and no error to report.
        HandleManager failedOpen(-1);
        EXPECT_EQ(failedOpen.close(), 0);
    }
    {
        HandleManager writer(pipeEnds[1]);
    }
    EXPECT_EQ(::fcntl(pipeEnds[1], F_GETFD), -1) << "the destructor did not close the handle";
}
