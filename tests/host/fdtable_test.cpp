// Descriptor-array geometry: the slot count a table grows to for a given
// descriptor (256 times a power of two, capped by the system's bound
// rounded up to whole bitmap words), the size of the shared bitmap block,
// and which allocator each array comes from.  Slot arrays are measured in
// the target's 4-byte pointers.
#include <gtest/gtest.h>

#include "../../fs/fdtable_size.h"

namespace {

constexpr unsigned int kDefaultNrOpen = 1024 * 1024;
constexpr unsigned int kMaxNrOpen = 0x3fffffe0;
constexpr size_t kTargetPointer = 4;

struct slots_case {
    unsigned int nr;
    unsigned int nr_open;
    unsigned int slots;
};

TEST(FdtableSize, SlotsForDescriptor)
{
    const slots_case cases[] = {
        // The first growth (descriptor 32, past the inline 32) and every
        // descriptor below 256 get 256 slots; each power of two after.
        {0, kDefaultNrOpen, 256},
        {32, kDefaultNrOpen, 256},
        {255, kDefaultNrOpen, 256},
        {256, kDefaultNrOpen, 512},
        {511, kDefaultNrOpen, 512},
        {512, kDefaultNrOpen, 1024},
        {1023, kDefaultNrOpen, 1024},
        {1024, kDefaultNrOpen, 2048},
        {100000, kDefaultNrOpen, 131072},
        {kDefaultNrOpen - 1, kDefaultNrOpen, kDefaultNrOpen},
        // A lowered bound caps the table, rounded up to 32 descriptors.
        {999, 1000, 1024},
        {600, 1000, 1024},
        {255, 1000, 256},
        {40, 33, 64},
        {31, 32, 32},
        {300, 300, 320},
        // The largest bound: no overflow on the way.
        {kMaxNrOpen - 1, kMaxNrOpen, kMaxNrOpen},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fdtable_slots(c.nr, c.nr_open), c.slots) << "nr " << c.nr << " nr_open " << c.nr_open;
}

TEST(FdtableSize, GrownTableHoldsTheDescriptorUnlessCapped)
{
    // Growth succeeds only when the new table is larger than the
    // descriptor asked for; a table capped at the bound may not be.
    for (unsigned int nr_open : {32u, 100u, 1000u, 4096u, kDefaultNrOpen}) {
        for (unsigned int nr = 0; nr < 70000; nr += (nr < 2048 ? 1 : 97)) {
            unsigned int slots = fdtable_slots(nr, nr_open);
            EXPECT_EQ(slots % 32, 0u);
            if (nr < nr_open)
                EXPECT_GT(slots, nr) << "nr " << nr << " nr_open " << nr_open;
            EXPECT_LE(slots, ((nr_open + 31) / 32) * 32);
        }
    }
}

TEST(FdtableSize, BitmapBlock)
{
    const struct {
        unsigned int slots;
        size_t bytes;
    } cases[] = {
        {32, 64}, {256, 64}, {512, 128}, {1024, 256}, {131072, 32768}, {1048576, 262144},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fdtable_bitmap_bytes(c.slots), c.bytes) << c.slots;
}

TEST(FdtableSize, AllocatorChoice)
{
    // 8192 slots of 4 bytes are the most kmalloc serves; the bitmap block
    // reaches that size only at 131072 slots.
    const struct {
        unsigned int slots;
        bool slots_kmalloc;
        bool bitmaps_kmalloc;
    } cases[] = {
        {256, true, true},
        {8192, true, true},
        {16384, false, true},
        {131072, false, true},
        {262144, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(fdtable_array_from_kmalloc(c.slots * kTargetPointer), c.slots_kmalloc) << c.slots;
        EXPECT_EQ(fdtable_array_from_kmalloc(fdtable_bitmap_bytes(c.slots)), c.bitmaps_kmalloc) << c.slots;
    }
}

} // namespace
