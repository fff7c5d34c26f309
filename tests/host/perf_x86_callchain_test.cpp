// The user call chain over a frame-pointer chain the test lays out in
// low memory, as a 32-bit task's stack would be.
#include "perf_x86_test_util.h"

#include <tovix/sched.h>
#include <tovix/x86/ptrace.h>

namespace {

constexpr uintptr_t LOW_STACK = 0x20000000;
constexpr uintptr_t LAST_PAGE = 0xbffff000; // the page below the user limit

struct frame32 {
    u32 next_frame;
    u32 return_address;
};

class UserCallChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        pmu_fake_core_reset();
        memset(low_, 0, sizeof(low_));
        memset(last_, 0, sizeof(last_));
        pmu_fake_user_map(LOW_STACK, low_, sizeof(low_));
        pmu_fake_user_map(LAST_PAGE, last_, sizeof(last_));
        saved_mm_ = get_current()->mm;
        get_current()->mm = reinterpret_cast<struct mm_struct *>(&dummy_mm_);
        entry_.nr = 0;
        memset(&regs_, 0, sizeof(regs_));
        regs_.ip = 0x08048100;
        regs_.cs = 0x73;
        regs_.bp = LOW_STACK;
    }
    void TearDown() override
    {
        get_current()->mm = saved_mm_;
        pmu_fake_core_reset();
    }
    // The frame at user address addr, in the test's backing pages.
    frame32 *at(uintptr_t addr)
    {
        if (addr >= LAST_PAGE)
            return reinterpret_cast<frame32 *>(last_ + (addr - LAST_PAGE));
        return reinterpret_cast<frame32 *>(low_ + (addr - LOW_STACK));
    }
    // Frames at LOW_STACK, LOW_STACK + 16, ... returning to 0x8049001, ...;
    // the last one's next frame pointer is `tail`.
    void chain(int n, u32 tail)
    {
        for (int i = 0; i < n; i++) {
            at(LOW_STACK + 16 * i)->return_address = 0x08049001 + i;
            at(LOW_STACK + 16 * i)->next_frame = i + 1 < n ? (u32)(LOW_STACK + 16 * (i + 1)) : tail;
        }
    }
    std::vector<u64> ips() const { return std::vector<u64>(entry_.ip, entry_.ip + entry_.nr); }

    alignas(8) unsigned char low_[4096];
    alignas(8) unsigned char last_[4096];
    struct mm_struct *saved_mm_ = nullptr;
    long dummy_mm_ = 0;
    struct perf_callchain_entry entry_;
    struct pt_regs regs_;
};

TEST_F(UserCallChain, FollowsTheFramesToANullPointer)
{
    chain(3, 0);
    perf_callchain_user(&entry_, &regs_);
    EXPECT_EQ(ips(), (std::vector<u64>{0x08048100, 0x08049001, 0x08049002, 0x08049003}));
}

TEST_F(UserCallChain, StopsAtAFrameThatCrossesTheUserLimit)
{
    // A frame wholly below the limit is read; one within 8 bytes of it is
    // not.
    chain(2, 0xbffffff8);
    at(0xbffffff8)->return_address = 0x08049100;
    at(0xbffffff8)->next_frame = 0xbffffffc;
    perf_callchain_user(&entry_, &regs_);
    EXPECT_EQ(ips(), (std::vector<u64>{0x08048100, 0x08049001, 0x08049002, 0x08049100}));
}

TEST_F(UserCallChain, StopsAtAFaultingFrame)
{
    chain(3, 0);
    pmu_fake_user_fault((const void *)(LOW_STACK + 16), sizeof(frame32));
    perf_callchain_user(&entry_, &regs_);
    EXPECT_EQ(ips(), (std::vector<u64>{0x08048100, 0x08049001}));
}

TEST_F(UserCallChain, BoundedByTheEntry)
{
    // A frame that points at itself: the walk ends at the entry's limit.
    at(LOW_STACK)->next_frame = LOW_STACK;
    at(LOW_STACK)->return_address = 0x08049001;
    perf_callchain_user(&entry_, &regs_);
    EXPECT_EQ(entry_.nr, (u64)PERF_MAX_STACK_DEPTH);
}

TEST_F(UserCallChain, NothingButTheIpWithoutAnAddressSpaceOrForVm86)
{
    chain(3, 0);
    get_current()->mm = nullptr;
    perf_callchain_user(&entry_, &regs_);
    EXPECT_EQ(ips(), (std::vector<u64>{0x08048100}));
    get_current()->mm = reinterpret_cast<struct mm_struct *>(&dummy_mm_);
    entry_.nr = 0;
    regs_.flags = 1UL << 17;
    perf_callchain_user(&entry_, &regs_);
    EXPECT_EQ(entry_.nr, 0u);
}

} // namespace
