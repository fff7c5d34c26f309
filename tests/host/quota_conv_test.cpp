// The quotactl user records against the common form: which fields the
// valid bits of if_dqblk turn into, the timers' width, the block units,
// and the field-mask bits no operation accepts.
#include <gtest/gtest.h>

#include <tovix/quota_conv.h>

#include <cstring>

namespace {

struct mask_row {
    unsigned int valid;
    unsigned int want_mask;
};

TEST(QuotaConv, ValidBitsBecomeFieldMask)
{
    const mask_row rows[] = {
        {0, 0},
        {QIF_BLIMITS, FS_DQ_BSOFT | FS_DQ_BHARD},
        {QIF_SPACE, FS_DQ_BCOUNT},
        {QIF_ILIMITS, FS_DQ_ISOFT | FS_DQ_IHARD},
        {QIF_INODES, FS_DQ_ICOUNT},
        {QIF_BTIME, FS_DQ_BTIMER},
        {QIF_ITIME, FS_DQ_ITIMER},
        {QIF_LIMITS, 0xf},
        {QIF_ALL, 0x30cf},
        // Bits above the six are not anybody's field.
        {0xffffffc0u, 0},
        {0xffffffffu, 0x30cf},
    };
    for (const auto &r : rows) {
        if_dqblk in = {};
        in.dqb_valid = r.valid;
        fs_disk_quota out;
        memset(&out, 0xa5, sizeof out);
        copy_from_if_dqblk(&out, &in);
        EXPECT_EQ(out.d_fieldmask, r.want_mask) << "dqb_valid 0x" << std::hex << r.valid;
        EXPECT_EQ(out.d_fieldmask & QC_INVALID_FIELDS, 0u) << "dqb_valid 0x" << std::hex << r.valid;
    }
}

TEST(QuotaConv, InvalidFieldsAreTheOthers)
{
    EXPECT_EQ(QC_INVALID_FIELDS, 0xcf30u);
    // Real-time and warning-count fields are never set here.
    for (unsigned int bit : {FS_DQ_RTBSOFT, FS_DQ_RTBHARD, FS_DQ_RTBTIMER, FS_DQ_BWARNS, FS_DQ_IWARNS,
                             FS_DQ_RTBWARNS, FS_DQ_RTBCOUNT})
        EXPECT_NE(bit & QC_INVALID_FIELDS, 0u) << std::hex << bit;
    for (unsigned int bit : {FS_DQ_ISOFT, FS_DQ_IHARD, FS_DQ_BSOFT, FS_DQ_BHARD, FS_DQ_BTIMER, FS_DQ_ITIMER,
                             FS_DQ_BCOUNT, FS_DQ_ICOUNT})
        EXPECT_EQ(bit & QC_INVALID_FIELDS, 0u) << std::hex << bit;
}

TEST(QuotaConv, FieldsGoWhereTheyBelong)
{
    if_dqblk in = {};
    in.dqb_bhardlimit = 1ull << 40;
    in.dqb_bsoftlimit = 2;
    in.dqb_curspace = 3;
    in.dqb_ihardlimit = 4;
    in.dqb_isoftlimit = 5;
    in.dqb_curinodes = 6;
    in.dqb_btime = 7;
    in.dqb_itime = 8;
    in.dqb_valid = QIF_ALL;
    fs_disk_quota fdq = {};
    copy_from_if_dqblk(&fdq, &in);
    EXPECT_EQ(fdq.d_blk_hardlimit, 1ull << 40);
    EXPECT_EQ(fdq.d_blk_softlimit, 2u);
    EXPECT_EQ(fdq.d_bcount, 3u);
    EXPECT_EQ(fdq.d_ino_hardlimit, 4u);
    EXPECT_EQ(fdq.d_ino_softlimit, 5u);
    EXPECT_EQ(fdq.d_icount, 6u);
    EXPECT_EQ(fdq.d_btimer, 7);
    EXPECT_EQ(fdq.d_itimer, 8);

    if_dqblk back;
    memset(&back, 0x5a, sizeof back);
    copy_to_if_dqblk(&back, &fdq);
    EXPECT_EQ(memcmp(&back, &in, sizeof in), 0);
}

TEST(QuotaConv, TimersWidenWithTheirSign)
{
    fs_disk_quota fdq = {};
    fdq.d_btimer = -1;
    fdq.d_itimer = 0x7fffffff;
    if_dqblk out = {};
    copy_to_if_dqblk(&out, &fdq);
    EXPECT_EQ(out.dqb_btime, ~0ull);
    EXPECT_EQ(out.dqb_itime, 0x7fffffffull);
    EXPECT_EQ(out.dqb_valid, (unsigned)QIF_ALL);
}

TEST(QuotaConv, SpaceToBlocksRoundsUp)
{
    const struct {
        long long bytes, blocks;
    } rows[] = {{0, 0}, {1, 1}, {1023, 1}, {1024, 1}, {1025, 2}, {1ll << 40, 1ll << 30}};
    for (const auto &r : rows)
        EXPECT_EQ(stoqb(r.bytes), r.blocks) << r.bytes;
    EXPECT_EQ(qbtos(3), 3072);
    EXPECT_EQ(qbtos(stoqb(4096)), 4096);
}

} // namespace
