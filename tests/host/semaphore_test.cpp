// Counting semaphores: the paths that never wait.
#include <gtest/gtest.h>

#include <tovix/semaphore.h>

namespace {

DEFINE_SEMAPHORE(static_sem);

TEST(Semaphore, CountsHoldersAndRefusesTheOneTooMany)
{
    struct semaphore sem;
    sema_init(&sem, 2);
    EXPECT_EQ(0, down_trylock(&sem));
    down(&sem);
    EXPECT_EQ(0u, sem.count);
    // Unlike the spinlock and mutex trylocks: 1 means "not taken".
    EXPECT_EQ(1, down_trylock(&sem));
    up(&sem);
    EXPECT_EQ(0, down_trylock(&sem));
    up(&sem);
    up(&sem);
    EXPECT_EQ(2u, sem.count);
    EXPECT_TRUE(list_empty(&sem.wait_list));
}

TEST(Semaphore, StaticDefinitionStartsAsAMutex)
{
    EXPECT_EQ(1u, static_sem.count);
    EXPECT_TRUE(list_empty(&static_sem.wait_list));
    EXPECT_EQ(0, down_trylock(&static_sem));
    EXPECT_EQ(1, down_trylock(&static_sem));
    up(&static_sem);
    EXPECT_EQ(1u, static_sem.count);
}

} // namespace
