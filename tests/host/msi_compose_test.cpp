// The MSI message the local APICs decode: the address selects the
// destination, its mode and lowest-priority redirection; the data word
// the vector, the delivery and an asserted edge.
#include <gtest/gtest.h>

#include <tovix/x86/msidef.h>

namespace {

struct msi_case {
    unsigned int dest, vector;
    bool logical, lowest;
    u32 address_lo, data;
};

TEST(MsiCompose, AddressAndDataFollowTheDelivery)
{
    const msi_case cases[] = {
        // The flat driver: logical destination, lowest priority.
        {0x01, 0x31, true, true, 0xfee0100cu, 0x4131u},
        // Physical, fixed: neither mode bit, no delivery bit.
        {0x03, 0x41, false, false, 0xfee03000u, 0x4041u},
        // The destination field is 8 bits wide: higher bits are dropped,
        // and so are vector bits beyond 8.
        {0x1ff, 0x1ef, false, true, 0xfeeff008u, 0x41efu},
        {0x00, 0x20, true, false, 0xfee00004u, 0x4020u},
    };
    for (const auto &c : cases) {
        struct msi_msg m = {0xdeadbeefu, 0xdeadbeefu, 0xdeadbeefu};
        msi_compose(&m, c.dest, c.vector, c.logical, c.lowest);
        EXPECT_EQ(m.address_hi, 0u) << "dest " << c.dest;
        EXPECT_EQ(m.address_lo, c.address_lo) << "dest " << c.dest;
        EXPECT_EQ(m.data, c.data) << "vector " << c.vector;
    }
}

} // namespace
