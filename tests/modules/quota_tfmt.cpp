// A quota-file format for the tests, under an identifier of its own
// (TBQ_FMT_ID): a 64-byte header, then one 80-byte slot per id at
// 64 + id * 80, ids below 65536.  Holes read as empty slots, so a new
// file is just the header.  Written through the filesystem's
// quota_read/quota_write.
#include <tovix/errno.h>
#include <tovix/module.h>
#include <tovix/quota.h>
#include <tovix/string.h>

namespace {

constexpr int TBQ_FMT_ID = 0x7462;
constexpr u32 TBQ_MAGIC = 0x46514254; // "TBQF"
constexpr u32 TBQ_VERSION = 1;
constexpr u32 TBQ_MAX_ID = 65536;
constexpr loff_t TBQ_HEADER = 64;

struct tbq_header {
    u32 magic;
    u32 version;
    u32 bgrace; // seconds
    u32 igrace;
    u32 flags; // the info flags' low 16 bits
    u32 pad[11];
};
static_assert(sizeof(tbq_header) == TBQ_HEADER);

struct tbq_slot {
    u32 id;
    u32 used; // 1 once written
    s64 bhardlimit;
    s64 bsoftlimit;
    s64 curspace;
    s64 ihardlimit;
    s64 isoftlimit;
    s64 curinodes;
    s64 btime;
    s64 itime;
    u32 pad[2];
} __attribute__((packed));
static_assert(sizeof(tbq_slot) == 80);

// The id in the initial namespace: the value the kernel keeps (user and
// group ids share the storage).
u32 slot_id(const struct dquot *dquot) { return dquot->dq_id.uid.val; }

loff_t slot_offset(u32 id) { return TBQ_HEADER + (loff_t)id * (loff_t)sizeof(tbq_slot); }

int read_header(struct super_block *sb, int type, struct tbq_header *h)
{
    ssize_t n = sb->s_op->quota_read(sb, type, reinterpret_cast<char *>(h), sizeof(*h), 0);
    if (n < 0)
        return (int)n;
    return n == (ssize_t)sizeof(*h) ? 0 : -EINVAL;
}

int tbq_check_quota_file(struct super_block *sb, int type)
{
    struct tbq_header h;
    return read_header(sb, type, &h) == 0 && h.magic == TBQ_MAGIC && h.version == TBQ_VERSION;
}

int tbq_read_file_info(struct super_block *sb, int type)
{
    struct tbq_header h;
    int err = read_header(sb, type, &h);
    if (err)
        return err;
    struct mem_dqinfo *info = sb_dqinfo(sb, type);
    info->dqi_bgrace = h.bgrace;
    info->dqi_igrace = h.igrace;
    info->dqi_flags = (info->dqi_flags & ~0xffffu) | (h.flags & 0xffffu);
    info->dqi_maxblimit = (1ll << 42) - 1;
    info->dqi_maxilimit = 0xffffffffll;
    return 0;
}

int tbq_write_file_info(struct super_block *sb, int type)
{
    struct mem_dqinfo *info = sb_dqinfo(sb, type);
    struct tbq_header h = {};
    h.magic = TBQ_MAGIC;
    h.version = TBQ_VERSION;
    spin_lock(&dq_data_lock);
    info->dqi_flags &= ~DQF_INFO_DIRTY;
    h.bgrace = info->dqi_bgrace;
    h.igrace = info->dqi_igrace;
    h.flags = info->dqi_flags & 0xffffu;
    spin_unlock(&dq_data_lock);
    ssize_t n = sb->s_op->quota_write(sb, type, reinterpret_cast<const char *>(&h), sizeof(h), 0);
    if (n < 0)
        return (int)n;
    return n == (ssize_t)sizeof(h) ? 0 : -EIO;
}

int tbq_read_dqblk(struct dquot *dquot)
{
    struct super_block *sb = dquot->dq_sb;
    u32 id = slot_id(dquot);
    if (id >= TBQ_MAX_ID)
        return -ERANGE;
    struct tbq_slot s;
    loff_t off = slot_offset(id);
    ssize_t n = sb->s_op->quota_read(sb, dquot->dq_id.type, reinterpret_cast<char *>(&s), sizeof(s), off);
    if (n < 0)
        return (int)n;
    if (n < (ssize_t)sizeof(s))
        memset(reinterpret_cast<char *>(&s) + n, 0, sizeof(s) - (size_t)n);
    struct mem_dqblk *d = &dquot->dq_dqb;
    spin_lock(&dq_data_lock);
    if (s.used && s.id == id) {
        d->dqb_bhardlimit = s.bhardlimit;
        d->dqb_bsoftlimit = s.bsoftlimit;
        d->dqb_curspace = s.curspace;
        d->dqb_ihardlimit = s.ihardlimit;
        d->dqb_isoftlimit = s.isoftlimit;
        d->dqb_curinodes = s.curinodes;
        d->dqb_btime = s.btime;
        d->dqb_itime = s.itime;
        dquot->dq_off = off;
    } else {
        memset(d, 0, sizeof(*d));
        dquot->dq_off = 0;
    }
    if (!d->dqb_bhardlimit && !d->dqb_bsoftlimit && !d->dqb_ihardlimit && !d->dqb_isoftlimit)
        set_bit(DQF_NO_LIMITS_B, &dquot->dq_flags);
    spin_unlock(&dq_data_lock);
    return 0;
}

int tbq_commit_dqblk(struct dquot *dquot)
{
    struct super_block *sb = dquot->dq_sb;
    u32 id = slot_id(dquot);
    if (id >= TBQ_MAX_ID)
        return -ERANGE;
    struct tbq_slot s = {};
    s.id = id;
    s.used = 1;
    struct mem_dqblk *d = &dquot->dq_dqb;
    spin_lock(&dq_data_lock);
    s.bhardlimit = d->dqb_bhardlimit;
    s.bsoftlimit = d->dqb_bsoftlimit;
    s.curspace = d->dqb_curspace;
    s.ihardlimit = d->dqb_ihardlimit;
    s.isoftlimit = d->dqb_isoftlimit;
    s.curinodes = d->dqb_curinodes;
    s.btime = d->dqb_btime;
    s.itime = d->dqb_itime;
    spin_unlock(&dq_data_lock);
    loff_t off = slot_offset(id);
    ssize_t n = sb->s_op->quota_write(sb, dquot->dq_id.type, reinterpret_cast<const char *>(&s), sizeof(s), off);
    if (n < 0)
        return (int)n;
    if (n != (ssize_t)sizeof(s))
        return -EIO;
    dquot->dq_off = off;
    return 0;
}

const struct quota_format_ops tbq_format_ops = {
    .check_quota_file = tbq_check_quota_file,
    .read_file_info = tbq_read_file_info,
    .write_file_info = tbq_write_file_info,
    .free_file_info = nullptr,
    .read_dqblk = tbq_read_dqblk,
    .commit_dqblk = tbq_commit_dqblk,
    .release_dqblk = nullptr,
};

struct quota_format_type tbq_format = {
    .qf_fmt_id = TBQ_FMT_ID,
    .qf_ops = &tbq_format_ops,
    .qf_owner = THIS_MODULE,
    .qf_next = nullptr,
};

int tbq_init() { return register_quota_format(&tbq_format); }

void tbq_exit() { unregister_quota_format(&tbq_format); }

} // namespace

module_init(tbq_init);
module_exit(tbq_exit);
