// CKMutexLock: recursive for its owner, TryLock fails at once on another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/mutex_lock.h"
#include "support/kernel_fixture.h"

class MutexLock : public KernelTest {};

TEST_F(MutexLock, RecursiveForItsOwnerAndTryLockFailsAtOnceElsewhere)
{
    CKMutexLock lock;
    // The lock is recursive: its owner takes it a second time with TryLock, and each of the two
    // acquisitions needs its own release.
    EXPECT_TRUE(lock.Lock());
    EXPECT_TRUE(lock.TryLock()) << "the owner takes it again";
    EXPECT_FALSE(lock.Placeholder1());
    EXPECT_FALSE(lock.Placeholder2());

    std::atomic<int> other{-1};
    auto real0 = std::chrono::steady_clock::now();
    // Machine time must not move, which proves TryLock did not wait on the kernel clock; the
    // one-second wall-clock bound catches a real block on the host.
    int64_t machine0 = kernel->Now();
    std::thread t([&] { other = lock.TryLock(); });
    t.join();
    EXPECT_EQ(other.load(), FALSE);
    EXPECT_EQ(kernel->Now(), machine0) << "TryLock never waits";
    EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(1));

    // Two releases for the two acquisitions; only after both may the other thread take the lock.
    EXPECT_TRUE(lock.TryUnlock());
    EXPECT_TRUE(lock.Unlock());

    std::thread t2([&] {
        other = lock.TryLock();
        if (other) {
            lock.TryUnlock();
        }
    });
    t2.join();
    EXPECT_EQ(other.load(), TRUE) << "free again once every acquisition was released";
}

TEST_F(MutexLock, LockWaitsForTheOwnerToRelease)
{
    CKMutexLock lock;
    lock.Lock();
    std::atomic<bool> acquired{false};
    // The thread is started through the kernel so that Sleep(50) gives it time to reach Lock,
    // where it must still be blocked while this thread holds the lock.
    std::thread t = kernel->StartThread([&] {
        lock.Lock();
        acquired = true;
        lock.Unlock();
    });
    kernel->Sleep(50);
    EXPECT_FALSE(acquired.load());
    lock.Unlock();
    t.join();
    EXPECT_TRUE(acquired.load());
}
