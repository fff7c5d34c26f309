// tbfs: a small block-mapped file system, linked into test images only,
// so that the block layer's paths run under a real mount: file data goes
// through the page cache with buffer heads or whole-page bios, direct I/O
// and extent maps ask its block map, and its metadata (bitmap, inode
// table, directory and map blocks) lives in the device's buffer cache.
//
// Locking: the VFS's i_mutex serialises changes of one directory and the
// size of one file; `map_lock` guards an inode's block map; `alloc_lock`
// the bitmap, the inode table's free slots and the free counts.
#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/buffer_head.h>
#include <tovix/dcache.h>
#include <tovix/direct-io.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/mpage.h>
#include <tovix/mutex.h>
#include <tovix/pagemap.h>
#include <tovix/posix_acl.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/splice.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/anon_inodes.h>
#include <tovix/writeback.h>
#include <tovix/xattr.h>

#include "tbfs_format.h"
#include "tbfs_xattr.h"
#include "tbfs_quota.h"

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct tbfs_sb_info {
    tbfs::super disk;
    struct mutex alloc_lock;
    uint32_t free_blocks;
    uint32_t free_inodes;
    uint32_t alloc_hint; // bitmap block the last allocation came from
};

struct tbfs_inode_info {
    uint32_t blocks[tbfs::NDIRECT + 2];
    uint32_t xattr_block; // on disk in `rdev` of inodes that are no device
    struct mutex map_lock;
    struct inode vfs_inode;
};

struct kmem_cache *tbfs_inode_cache;

inline struct tbfs_inode_info *TI(struct inode *inode) { return container_of(inode, struct tbfs_inode_info, vfs_inode); }
inline struct tbfs_sb_info *SBI(struct super_block *sb) { return static_cast<struct tbfs_sb_info *>(sb->s_fs_info); }
inline uint32_t ptrs_per_block(struct super_block *sb) { return (uint32_t)(sb->s_blocksize / 4); }

extern const struct inode_operations tbfs_file_iops;
extern const struct inode_operations tbfs_dir_iops;
extern const struct file_operations tbfs_file_fops;
extern const struct file_operations tbfs_dir_fops;
extern const struct address_space_operations tbfs_aops;

// ---- Blocks.

// A free block, marked in use for `inode` and charged to its quota, or 0
// with *err set: -ENOSPC when none is left, -EDQUOT over the quota.
uint32_t alloc_block(struct inode *inode, int *err)
{
    struct super_block *sb = inode->i_sb;
    struct tbfs_sb_info *sbi = SBI(sb);
    uint32_t bits_per_block = (uint32_t)sb->s_blocksize * 8;
    uint32_t found = 0;

    *err = dquot_alloc_block(inode, 1);
    if (*err)
        return 0;
    mutex_lock(&sbi->alloc_lock);
    for (uint32_t n = 0; n < sbi->disk.bitmap_blocks && !found && sbi->free_blocks; n++) {
        uint32_t i = (sbi->alloc_hint + n) % sbi->disk.bitmap_blocks;
        struct buffer_head *bh = sb_bread(sb, sbi->disk.bitmap_start + i);
        if (!bh)
            break;
        auto *map = reinterpret_cast<uint8_t *>(bh->b_data);
        for (uint32_t byte = 0; byte < sb->s_blocksize; byte++) {
            if (map[byte] == 0xff)
                continue;
            unsigned bit = (unsigned)__builtin_ctz(~map[byte] & 0xffu);
            uint32_t block = i * bits_per_block + byte * 8 + bit;
            if (block >= sbi->disk.blocks)
                break; // the padding bits are set; a damaged bitmap is not trusted past the end
            map[byte] |= (uint8_t)(1u << bit);
            mark_buffer_dirty_inode(bh, inode);
            sbi->free_blocks--;
            sbi->alloc_hint = i;
            found = block;
            break;
        }
        brelse(bh);
    }
    mutex_unlock(&sbi->alloc_lock);
    if (!found) {
        dquot_free_block(inode, 1);
        *err = -ENOSPC;
    }
    return found;
}

void free_block(struct inode *inode, uint32_t block)
{
    struct super_block *sb = inode->i_sb;
    struct tbfs_sb_info *sbi = SBI(sb);
    if (block < sbi->disk.data_start || block >= sbi->disk.blocks) {
        pr_err("tbfs: %s: freeing block %u outside the data area\n", sb->s_id, block);
        return;
    }
    uint32_t bits_per_block = (uint32_t)sb->s_blocksize * 8;
    mutex_lock(&sbi->alloc_lock);
    struct buffer_head *bh = sb_bread(sb, sbi->disk.bitmap_start + block / bits_per_block);
    if (bh) {
        auto *map = reinterpret_cast<uint8_t *>(bh->b_data);
        uint32_t bit = block % bits_per_block;
        if (map[bit / 8] & (1u << (bit % 8))) {
            map[bit / 8] &= (uint8_t)~(1u << (bit % 8));
            mark_buffer_dirty_inode(bh, inode);
            sbi->free_blocks++;
        }
        brelse(bh);
    }
    mutex_unlock(&sbi->alloc_lock);
    if (inode->i_blocks >= (sb->s_blocksize >> 9))
        dquot_free_block(inode, 1);
}

// A zeroed new map block for `inode`: its number, or 0 with *err set.
uint32_t alloc_map_block(struct inode *inode, int *err)
{
    uint32_t b = alloc_block(inode, err);
    if (!b)
        return 0;
    struct buffer_head *bh = sb_getblk(inode->i_sb, b);
    if (!bh) {
        free_block(inode, b);
        *err = -ENOMEM;
        return 0;
    }
    lock_buffer(bh);
    memset(bh->b_data, 0, bh->b_size);
    set_buffer_uptodate(bh);
    unlock_buffer(bh);
    mark_buffer_dirty_inode(bh, inode);
    brelse(bh);
    return b;
}

// ---- The block map.

// The slot holding file block `iblock`'s disk block: in the inode
// (*bhp null) or in a map block (*bhp held).  With `create`, missing map
// blocks are allocated.  0 with *slot null: a hole above a missing map block.
int find_slot(struct inode *inode, sector_t iblock, bool create, uint32_t **slot, struct buffer_head **bhp)
{
    struct super_block *sb = inode->i_sb;
    struct tbfs_inode_info *ti = TI(inode);
    uint64_t per = ptrs_per_block(sb);
    *slot = nullptr;
    *bhp = nullptr;

    if (iblock < tbfs::NDIRECT) {
        *slot = &ti->blocks[iblock];
        return 0;
    }
    uint64_t rel = iblock - tbfs::NDIRECT;
    int levels;
    uint32_t *top;
    if (rel < per) {
        levels = 1;
        top = &ti->blocks[tbfs::NDIRECT];
    } else if ((rel -= per) < per * per) {
        levels = 2;
        top = &ti->blocks[tbfs::NDIRECT + 1];
    } else {
        return create ? -EFBIG : 0;
    }

    if (!*top) {
        if (!create)
            return 0;
        int err;
        uint32_t b = alloc_map_block(inode, &err);
        if (!b)
            return err;
        *top = b;
        mark_inode_dirty(inode);
    }
    uint32_t blk = *top;
    for (int level = levels; level > 0; level--) {
        struct buffer_head *bh = sb_bread(sb, blk);
        if (!bh)
            return -EIO;
        uint64_t span = level == 2 ? per : 1;
        auto *e = reinterpret_cast<uint32_t *>(bh->b_data) + (rel / span) % per;
        if (level == 1) {
            *slot = e;
            *bhp = bh;
            return 0;
        }
        if (!*e) {
            if (!create) {
                brelse(bh);
                return 0;
            }
            int err;
            uint32_t b = alloc_map_block(inode, &err);
            if (!b) {
                brelse(bh);
                return err;
            }
            *e = b;
            mark_buffer_dirty_inode(bh, inode);
        }
        blk = *e;
        brelse(bh);
    }
    return -EIO;
}

// Maps one file block; with `create` a hole gets a new block (BH_New).
int tbfs_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh_result, int create)
{
    struct super_block *sb = inode->i_sb;
    struct tbfs_inode_info *ti = TI(inode);
    uint32_t *slot;
    struct buffer_head *mbh;

    mutex_lock(&ti->map_lock);
    int err = find_slot(inode, iblock, create, &slot, &mbh);
    if (err == 0 && slot) {
        uint32_t b = *slot;
        if (b >= SBI(sb)->disk.blocks || (b && b < SBI(sb)->disk.data_start)) {
            pr_err("tbfs: %s: inode %lu maps block %u outside the data area\n", sb->s_id, inode->i_ino, b);
            err = -EIO;
        } else if (b) {
            map_bh(bh_result, sb, b);
        } else if (create) {
            b = alloc_block(inode, &err);
            if (b) {
                *slot = b;
                if (mbh)
                    mark_buffer_dirty_inode(mbh, inode);
                else
                    mark_inode_dirty(inode);
                map_bh(bh_result, sb, b);
                set_buffer_new(bh_result);
            }
        }
    }
    brelse(mbh);
    mutex_unlock(&ti->map_lock);
    bh_result->b_size = sb->s_blocksize;
    return err;
}

// Frees the subtree under map block `blk` of `level` (1: pointers to
// data, 2: pointers to level 1) from relative file block `from` on.  True
// when all of it went, so that the pointer to it can be cleared.
bool free_tree(struct inode *inode, uint32_t blk, int level, uint64_t from)
{
    struct super_block *sb = inode->i_sb;
    uint64_t per = ptrs_per_block(sb);
    uint64_t span = level == 2 ? per : 1;
    struct buffer_head *bh = sb_bread(sb, blk);
    if (!bh)
        return false; // an unreadable map block keeps its blocks
    auto *e = reinterpret_cast<uint32_t *>(bh->b_data);
    bool dirty = false;
    for (uint64_t i = from / span; i < per; i++) {
        if (!e[i])
            continue;
        uint64_t sub = i == from / span ? from % span : 0;
        bool gone = level == 1 ? (free_block(inode, e[i]), true) : free_tree(inode, e[i], level - 1, sub);
        if (gone) {
            e[i] = 0;
            dirty = true;
        }
    }
    if (from == 0) {
        bforget(bh);
        free_block(inode, blk);
        return true;
    }
    if (dirty)
        mark_buffer_dirty_inode(bh, inode);
    brelse(bh);
    return false;
}

// Frees every block of the file from file block `from` on.
void truncate_blocks(struct inode *inode, uint64_t from)
{
    struct tbfs_inode_info *ti = TI(inode);
    uint64_t per = ptrs_per_block(inode->i_sb);
    mutex_lock(&ti->map_lock);
    for (uint64_t i = from; i < tbfs::NDIRECT; i++) {
        if (ti->blocks[i]) {
            free_block(inode, ti->blocks[i]);
            ti->blocks[i] = 0;
        }
    }
    uint64_t rel = from > tbfs::NDIRECT ? from - tbfs::NDIRECT : 0;
    if (ti->blocks[tbfs::NDIRECT] && rel < per && free_tree(inode, ti->blocks[tbfs::NDIRECT], 1, rel))
        ti->blocks[tbfs::NDIRECT] = 0;
    rel = from > tbfs::NDIRECT + per ? from - tbfs::NDIRECT - per : 0;
    if (ti->blocks[tbfs::NDIRECT + 1] && rel < per * per && free_tree(inode, ti->blocks[tbfs::NDIRECT + 1], 2, rel))
        ti->blocks[tbfs::NDIRECT + 1] = 0;
    mutex_unlock(&ti->map_lock);
    mark_inode_dirty(inode);
}

// ---- Inodes on disk.

tbfs::inode *disk_inode(struct super_block *sb, unsigned long ino, struct buffer_head **bhp)
{
    struct tbfs_sb_info *sbi = SBI(sb);
    uint64_t byte = (uint64_t)ino * tbfs::INODE_SIZE;
    struct buffer_head *bh = sb_bread(sb, sbi->disk.itable_start + byte / sb->s_blocksize);
    *bhp = bh;
    if (!bh)
        return nullptr;
    return reinterpret_cast<tbfs::inode *>(bh->b_data + byte % sb->s_blocksize);
}

void set_ops(struct inode *inode)
{
    switch (inode->i_mode & S_IFMT) {
    case S_IFREG:
        inode->i_op = &tbfs_file_iops;
        inode->i_fop = &tbfs_file_fops;
        inode->i_mapping->a_ops = &tbfs_aops;
        break;
    case S_IFDIR:
        inode->i_op = &tbfs_dir_iops;
        inode->i_fop = &tbfs_dir_fops;
        break;
    default:
        init_special_inode(inode, inode->i_mode, inode->i_rdev);
        break;
    }
}

// The blocks under map block `blk` of `level` (1: pointers to data, 2:
// pointers to level 1), itself included; an unreadable map block counts
// alone.
uint64_t count_tree(struct super_block *sb, uint32_t blk, int level)
{
    struct buffer_head *bh = sb_bread(sb, blk);
    if (!bh)
        return 1;
    const auto *e = reinterpret_cast<const uint32_t *>(bh->b_data);
    uint64_t n = 1;
    for (uint32_t i = 0; i < ptrs_per_block(sb); i++)
        if (e[i])
            n += level == 1 ? 1 : count_tree(sb, e[i], level - 1);
    brelse(bh);
    return n;
}

// The blocks a file holds, map blocks included: what stat reports, the
// same after a mount as while the allocations counted them.
uint64_t count_blocks(struct inode *inode)
{
    const uint32_t *b = TI(inode)->blocks;
    uint64_t n = 0;
    for (uint32_t i = 0; i < tbfs::NDIRECT; i++)
        n += b[i] != 0;
    if (b[tbfs::NDIRECT])
        n += count_tree(inode->i_sb, b[tbfs::NDIRECT], 1);
    if (b[tbfs::NDIRECT + 1])
        n += count_tree(inode->i_sb, b[tbfs::NDIRECT + 1], 2);
    return n;
}

struct inode *tbfs_iget(struct super_block *sb, unsigned long ino)
{
    if (ino == 0 || ino >= SBI(sb)->disk.inodes) {
        pr_err("tbfs: %s: bad inode number %lu\n", sb->s_id, ino);
        return static_cast<struct inode *>(ERR_PTR(-EIO));
    }
    struct inode *inode = iget_locked(sb, ino);
    if (!inode)
        return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
    if (!(inode->i_state & IST_NEW))
        return inode;

    struct buffer_head *bh;
    tbfs::inode *di = disk_inode(sb, ino, &bh);
    if (!di || di->mode == 0) {
        brelse(bh);
        iget_failed(inode);
        return static_cast<struct inode *>(ERR_PTR(-EIO));
    }
    inode->i_mode = (umode_t)di->mode;
    inode->i_uid.val = di->uid;
    inode->i_gid.val = di->gid;
    set_nlink(inode, di->nlink);
    inode->i_size = (loff_t)di->size;
    inode->i_atime.tv_sec = di->atime;
    inode->i_mtime.tv_sec = di->mtime;
    inode->i_ctime.tv_sec = di->ctime;
    inode->i_atime.tv_nsec = inode->i_mtime.tv_nsec = inode->i_ctime.tv_nsec = 0;
    bool device = S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode);
    inode->i_rdev = device ? di->rdev : 0;
    TI(inode)->xattr_block = device ? 0 : di->rdev;
    memcpy(TI(inode)->blocks, di->direct, sizeof(TI(inode)->blocks));
    brelse(bh);

    inode->i_blocks = (count_blocks(inode) + (TI(inode)->xattr_block != 0)) * (sb->s_blocksize >> 9);
    set_ops(inode);
    unlock_new_inode(inode);
    return inode;
}

// A free inode number, reserved on disk with `mode`; 0 when none is left.
unsigned long alloc_ino(struct super_block *sb, umode_t mode, struct inode *dir)
{
    struct tbfs_sb_info *sbi = SBI(sb);
    unsigned long found = 0;
    mutex_lock(&sbi->alloc_lock);
    for (unsigned long ino = tbfs::ROOT_INO + 1; ino < sbi->disk.inodes && sbi->free_inodes && !found; ino++) {
        struct buffer_head *bh;
        tbfs::inode *di = disk_inode(sb, ino, &bh);
        if (!di) {
            brelse(bh);
            break;
        }
        if (di->mode == 0) {
            memset(di, 0, sizeof *di);
            di->mode = mode;
            mark_buffer_dirty_inode(bh, dir);
            sbi->free_inodes--;
            found = ino;
        }
        brelse(bh);
    }
    mutex_unlock(&sbi->alloc_lock);
    return found;
}

void free_ino(struct inode *inode)
{
    struct super_block *sb = inode->i_sb;
    struct tbfs_sb_info *sbi = SBI(sb);
    mutex_lock(&sbi->alloc_lock);
    struct buffer_head *bh;
    tbfs::inode *di = disk_inode(sb, inode->i_ino, &bh);
    if (di && di->mode) {
        memset(di, 0, sizeof *di);
        mark_buffer_dirty(bh);
        sbi->free_inodes++;
    }
    brelse(bh);
    mutex_unlock(&sbi->alloc_lock);
}

struct inode *tbfs_new_inode(struct inode *dir, umode_t mode, dev_t rdev)
{
    struct super_block *sb = dir->i_sb;
    unsigned long ino = alloc_ino(sb, mode, dir);
    if (!ino)
        return static_cast<struct inode *>(ERR_PTR(-ENOSPC));
    struct inode *inode = iget_locked(sb, ino);
    if (!inode) {
        // The slot stays reserved until fsck-like repair; a test never gets here.
        return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
    }
    inode_init_owner(inode, dir, mode);
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    inode->i_rdev = rdev;
    inode->i_size = 0;
    inode->i_blocks = 0;
    memset(TI(inode)->blocks, 0, sizeof(TI(inode)->blocks));
    TI(inode)->xattr_block = 0;
    set_nlink(inode, S_ISDIR(mode) ? 2 : 1);
    set_ops(inode);
    mark_inode_dirty(inode);
    int err = tbfs_quota_new_inode(dir, inode);
    unlock_new_inode(inode);
    if (err) {
        iput(inode); // eviction frees the slot
        return static_cast<struct inode *>(ERR_PTR(err));
    }
    return inode;
}

// ---- Directories: entries of 64 bytes in the directory's blocks.

inline uint32_t entries_per_block(struct super_block *sb) { return (uint32_t)(sb->s_blocksize / tbfs::DIRENT_SIZE); }

// Directory block `n`, read through the block map; null at a hole or error.
struct buffer_head *dir_block(struct inode *dir, uint32_t n)
{
    struct buffer_head map = {};
    map.b_size = dir->i_sb->s_blocksize;
    if (tbfs_get_block(dir, n, &map, 0) || !buffer_mapped(&map))
        return nullptr;
    return sb_bread(dir->i_sb, map.b_blocknr);
}

uint32_t dir_blocks(struct inode *dir) { return (uint32_t)(i_size_read(dir) >> dir->i_sb->s_blocksize_bits); }

bool name_matches(const tbfs::dirent *de, const struct qstr *name)
{
    return de->ino && de->name_len == name->len && !memcmp(de->name, name->name, name->len);
}

// The entry for `name`, with its block held in *bhp.
tbfs::dirent *find_entry(struct inode *dir, const struct qstr *name, struct buffer_head **bhp)
{
    uint32_t per = entries_per_block(dir->i_sb);
    for (uint32_t n = 0; n < dir_blocks(dir); n++) {
        struct buffer_head *bh = dir_block(dir, n);
        if (!bh)
            continue;
        auto *de = reinterpret_cast<tbfs::dirent *>(bh->b_data);
        for (uint32_t i = 0; i < per; i++) {
            if (name_matches(&de[i], name)) {
                *bhp = bh;
                return &de[i];
            }
        }
        brelse(bh);
    }
    *bhp = nullptr;
    return nullptr;
}

unsigned char dtype(umode_t mode) { return (unsigned char)((mode >> 12) & 15); }

int add_entry(struct inode *dir, const struct qstr *name, struct inode *inode)
{
    if (name->len > tbfs::NAME_MAX)
        return -ENAMETOOLONG;
    struct super_block *sb = dir->i_sb;
    uint32_t per = entries_per_block(sb);
    struct buffer_head *bh = nullptr;
    tbfs::dirent *slot = nullptr;

    for (uint32_t n = 0; n < dir_blocks(dir) && !slot; n++) {
        bh = dir_block(dir, n);
        if (!bh)
            continue;
        auto *de = reinterpret_cast<tbfs::dirent *>(bh->b_data);
        for (uint32_t i = 0; i < per && !slot; i++)
            if (!de[i].ino)
                slot = &de[i];
        if (!slot)
            brelse(bh);
    }
    if (!slot) {
        // A new block at the end of the directory.
        struct buffer_head map = {};
        map.b_size = sb->s_blocksize;
        int err = tbfs_get_block(dir, dir_blocks(dir), &map, 1);
        if (err)
            return err;
        bh = sb_getblk(sb, map.b_blocknr);
        if (!bh)
            return -EIO;
        lock_buffer(bh);
        memset(bh->b_data, 0, bh->b_size);
        set_buffer_uptodate(bh);
        unlock_buffer(bh);
        i_size_write(dir, i_size_read(dir) + (loff_t)sb->s_blocksize);
        slot = reinterpret_cast<tbfs::dirent *>(bh->b_data);
    }
    memset(slot, 0, sizeof *slot);
    memcpy(slot->name, name->name, name->len);
    slot->name_len = (uint16_t)name->len;
    slot->type = dtype(inode->i_mode);
    slot->ino = (uint32_t)inode->i_ino;
    mark_buffer_dirty_inode(bh, dir);
    brelse(bh);
    dir->i_mtime = dir->i_ctime = current_kernel_time();
    mark_inode_dirty(dir);
    return 0;
}

int remove_entry(struct inode *dir, const struct qstr *name)
{
    struct buffer_head *bh;
    tbfs::dirent *de = find_entry(dir, name, &bh);
    if (!de)
        return -ENOENT;
    de->ino = 0;
    mark_buffer_dirty_inode(bh, dir);
    brelse(bh);
    dir->i_mtime = dir->i_ctime = current_kernel_time();
    mark_inode_dirty(dir);
    return 0;
}

bool dir_is_empty(struct inode *dir)
{
    uint32_t per = entries_per_block(dir->i_sb);
    for (uint32_t n = 0; n < dir_blocks(dir); n++) {
        struct buffer_head *bh = dir_block(dir, n);
        if (!bh)
            continue;
        auto *de = reinterpret_cast<tbfs::dirent *>(bh->b_data);
        for (uint32_t i = 0; i < per; i++) {
            if (de[i].ino) {
                brelse(bh);
                return false;
            }
        }
        brelse(bh);
    }
    return true;
}

int tbfs_iterate(struct file *file, struct dir_context *ctx)
{
    struct inode *dir = file_inode(file);
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, dir->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, file->f_path.dentry->d_parent->d_inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }
    uint32_t per = entries_per_block(dir->i_sb);
    while (true) {
        uint64_t idx = (uint64_t)ctx->pos - 2;
        uint32_t n = (uint32_t)(idx / per);
        if (n >= dir_blocks(dir))
            return 0;
        struct buffer_head *bh = dir_block(dir, n);
        if (!bh) {
            ctx->pos += per - idx % per;
            continue;
        }
        auto *de = reinterpret_cast<tbfs::dirent *>(bh->b_data);
        for (uint32_t i = (uint32_t)(idx % per); i < per; i++) {
            if (de[i].ino && de[i].name_len <= tbfs::NAME_MAX &&
                !dir_emit(ctx, de[i].name, de[i].name_len, de[i].ino, de[i].type)) {
                brelse(bh);
                return 0;
            }
            ctx->pos++;
        }
        brelse(bh);
    }
}

struct dentry *tbfs_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    if (dentry->d_name.len > tbfs::NAME_MAX)
        return static_cast<struct dentry *>(ERR_PTR(-ENAMETOOLONG));
    struct buffer_head *bh;
    tbfs::dirent *de = find_entry(dir, &dentry->d_name, &bh);
    struct inode *inode = nullptr;
    if (de) {
        unsigned long ino = de->ino;
        brelse(bh);
        inode = tbfs_iget(dir->i_sb, ino);
        if (IS_ERR(inode))
            return static_cast<struct dentry *>(static_cast<void *>(inode));
    }
    return d_splice_alias(inode, dentry);
}

int tbfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t rdev)
{
    if (dentry->d_name.len > tbfs::NAME_MAX)
        return -ENAMETOOLONG;
    struct inode *inode = tbfs_new_inode(dir, mode, rdev);
    if (IS_ERR(inode))
        return (int)PTR_ERR(inode);
    int err = tbfs_init_acl(inode, dir);
    if (!err)
        err = add_entry(dir, &dentry->d_name, inode);
    if (err) {
        clear_nlink(inode);
        iput(inode); // eviction frees the slot
        return err;
    }
    if (S_ISDIR(mode))
        inc_nlink(dir);
    d_instantiate(dentry, inode);
    return 0;
}

int tbfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
    return tbfs_mknod(dir, dentry, (umode_t)((mode & ~S_IFMT) | S_IFREG), 0);
}

int tbfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    return tbfs_mknod(dir, dentry, (umode_t)((mode & ~S_IFMT) | S_IFDIR), 0);
}

int tbfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = old_dentry->d_inode;
    int err = add_entry(dir, &dentry->d_name, inode);
    if (err)
        return err;
    inode->i_ctime = current_kernel_time();
    inc_nlink(inode);
    mark_inode_dirty(inode);
    ihold(inode);
    d_instantiate(dentry, inode);
    return 0;
}

int tbfs_unlink(struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    int err = remove_entry(dir, &dentry->d_name);
    if (err)
        return err;
    inode->i_ctime = dir->i_ctime;
    drop_nlink(inode);
    mark_inode_dirty(inode);
    return 0;
}

int tbfs_rmdir(struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    if (!dir_is_empty(inode))
        return -ENOTEMPTY;
    int err = tbfs_unlink(dir, dentry);
    if (err)
        return err;
    drop_nlink(inode); // its "."
    drop_nlink(dir);   // its ".."
    mark_inode_dirty(dir);
    return 0;
}

int tbfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
    struct inode *inode = old_dentry->d_inode;
    struct inode *target = new_dentry->d_inode;
    bool is_dir = S_ISDIR(inode->i_mode);

    if (target && S_ISDIR(target->i_mode) && !dir_is_empty(target))
        return -ENOTEMPTY;
    if (target) {
        struct buffer_head *bh;
        tbfs::dirent *de = find_entry(new_dir, &new_dentry->d_name, &bh);
        if (!de)
            return -ENOENT;
        de->ino = (uint32_t)inode->i_ino;
        de->type = dtype(inode->i_mode);
        mark_buffer_dirty_inode(bh, new_dir);
        brelse(bh);
        target->i_ctime = current_kernel_time();
        drop_nlink(target);
        if (S_ISDIR(target->i_mode)) {
            drop_nlink(target);
            drop_nlink(new_dir); // the replaced directory's ".."
        }
        mark_inode_dirty(target);
    } else {
        int err = add_entry(new_dir, &new_dentry->d_name, inode);
        if (err)
            return err;
    }
    if (is_dir) {
        inc_nlink(new_dir);
        drop_nlink(old_dir);
    }
    int err = remove_entry(old_dir, &old_dentry->d_name);
    inode->i_ctime = current_kernel_time();
    mark_inode_dirty(inode);
    mark_inode_dirty(old_dir);
    mark_inode_dirty(new_dir);
    return err;
}

// ---- Files.

int tbfs_readpage(struct file *, struct page *page) { return mpage_readpage(page, tbfs_get_block); }

int tbfs_readpages(struct file *, struct address_space *mapping, struct list_head *pages, unsigned nr_pages)
{
    return mpage_readpages(mapping, pages, nr_pages, tbfs_get_block);
}

int tbfs_writepage(struct page *page, struct writeback_control *wbc)
{
    return block_write_full_page(page, tbfs_get_block, wbc);
}

int tbfs_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
    return mpage_writepages(mapping, wbc, tbfs_get_block);
}

// Blocks a failed write instantiated past the end go again.
void tbfs_write_failed(struct address_space *mapping, loff_t to)
{
    struct inode *inode = mapping->host;
    if (to > inode->i_size) {
        truncate_pagecache(inode, inode->i_size);
        uint64_t bs = inode->i_sb->s_blocksize;
        truncate_blocks(inode, ((uint64_t)inode->i_size + bs - 1) / bs);
    }
}

int tbfs_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                     struct page **pagep, void **)
{
    int err = block_write_begin(mapping, pos, len, flags, pagep, tbfs_get_block);
    if (err < 0)
        tbfs_write_failed(mapping, pos + len);
    return err;
}

sector_t tbfs_bmap(struct address_space *mapping, sector_t block)
{
    return generic_block_bmap(mapping, block, tbfs_get_block);
}

ssize_t tbfs_direct_IO(int rw, struct kiocb *iocb, struct iov_iter *iter, loff_t offset)
{
    struct file *file = iocb->ki_filp;
    struct address_space *mapping = file->f_mapping;
    struct inode *inode = mapping->host;
    size_t count = iov_iter_count(iter);
    ssize_t ret = __blockdev_direct_IO(rw, iocb, inode, inode->i_sb->s_bdev, iter, offset, tbfs_get_block,
                                       nullptr, nullptr, DIO_LOCKING | DIO_SKIP_HOLES);
    if (ret < 0 && (rw & WRITE))
        tbfs_write_failed(mapping, offset + (loff_t)count);
    return ret;
}

int tbfs_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    int err = inode_change_ok(inode, attr);
    if (err)
        return err;
    err = tbfs_quota_setattr(inode, attr);
    if (err)
        return err;
    if ((attr->ia_valid & IA_SIZE) && attr->ia_size != i_size_read(inode)) {
        if (!S_ISREG(inode->i_mode))
            return -EINVAL;
        err = inode_newsize_ok(inode, attr->ia_size);
        if (err)
            return err;
        inode_dio_wait(inode);
        if (attr->ia_size < i_size_read(inode)) {
            err = block_truncate_page(inode->i_mapping, attr->ia_size, tbfs_get_block);
            if (err)
                return err;
        }
        truncate_setsize(inode, attr->ia_size);
        uint64_t bs = inode->i_sb->s_blocksize;
        truncate_blocks(inode, ((uint64_t)attr->ia_size + bs - 1) / bs);
        inode->i_mtime = inode->i_ctime = current_kernel_time();
    }
    setattr_copy(inode, attr);
    mark_inode_dirty(inode);
    if (attr->ia_valid & IA_MODE)
        return posix_acl_chmod(inode, inode->i_mode);
    return 0;
}

int tbfs_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len)
{
    return generic_block_fiemap(inode, fieinfo, start, len, tbfs_get_block);
}

// ---- The superblock.

struct inode *tbfs_alloc_inode(struct super_block *)
{
    auto *ti = static_cast<struct tbfs_inode_info *>(kmem_cache_alloc(tbfs_inode_cache, GFP_KERNEL_CTX));
    return ti ? &ti->vfs_inode : nullptr;
}

void tbfs_destroy_inode(struct inode *inode) { kmem_cache_free(tbfs_inode_cache, TI(inode)); }

void tbfs_inode_ctor(void *p)
{
    auto *ti = static_cast<struct tbfs_inode_info *>(p);
    mutex_init(&ti->map_lock);
    inode_init_once(&ti->vfs_inode);
}

int tbfs_write_inode(struct inode *inode, struct writeback_control *wbc)
{
    struct buffer_head *bh;
    tbfs::inode *di = disk_inode(inode->i_sb, inode->i_ino, &bh);
    if (!di) {
        brelse(bh);
        return -EIO;
    }
    di->mode = inode->i_mode;
    di->uid = inode->i_uid.val;
    di->gid = inode->i_gid.val;
    di->nlink = inode->i_nlink;
    di->size = (uint64_t)i_size_read(inode);
    di->atime = (uint32_t)inode->i_atime.tv_sec;
    di->mtime = (uint32_t)inode->i_mtime.tv_sec;
    di->ctime = (uint32_t)inode->i_ctime.tv_sec;
    di->rdev = (S_ISCHR(inode->i_mode) || S_ISBLK(inode->i_mode)) ? inode->i_rdev : TI(inode)->xattr_block;
    mutex_lock(&TI(inode)->map_lock);
    memcpy(di->direct, TI(inode)->blocks, sizeof(TI(inode)->blocks));
    mutex_unlock(&TI(inode)->map_lock);
    mark_buffer_dirty(bh);
    int err = 0;
    if (wbc->sync_mode == WB_SYNC_ALL) {
        sync_dirty_buffer(bh);
        if (buffer_write_io_error(bh) || !buffer_uptodate(bh))
            err = -EIO;
    }
    brelse(bh);
    return err;
}

void tbfs_evict_inode(struct inode *inode)
{
    truncate_inode_pages_final(&inode->i_data);
    if (!inode->i_nlink && !is_bad_inode(inode)) {
        dquot_initialize(inode);
        inode->i_size = 0;
        truncate_blocks(inode, 0);
        tbfs_xattr_drop(inode);
        dquot_free_inode(inode);
        free_ino(inode);
    }
    invalidate_inode_buffers(inode);
    clear_inode(inode);
    dquot_drop(inode);
}

void tbfs_put_super(struct super_block *sb)
{
    dquot_disable(sb, -1, DQUOT_USAGE_ENABLED | DQUOT_LIMITS_ENABLED);
    kfree(sb->s_fs_info);
    sb->s_fs_info = nullptr;
}

int tbfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    struct super_block *sb = dentry->d_sb;
    struct tbfs_sb_info *sbi = SBI(sb);
    buf->f_type = (s32)tbfs::MAGIC;
    buf->f_bsize = (s32)sb->s_blocksize;
    buf->f_frsize = (s32)sb->s_blocksize;
    buf->f_blocks = sbi->disk.blocks - sbi->disk.data_start;
    buf->f_bfree = buf->f_bavail = sbi->free_blocks;
    buf->f_files = sbi->disk.inodes - 1;
    buf->f_ffree = sbi->free_inodes;
    buf->f_namelen = (s32)tbfs::NAME_MAX;
    return 0;
}

const struct super_operations tbfs_sops = {
    .alloc_inode = tbfs_alloc_inode,
    .destroy_inode = tbfs_destroy_inode,
    .write_inode = tbfs_write_inode,
    .evict_inode = tbfs_evict_inode,
    .put_super = tbfs_put_super,
    .statfs = tbfs_statfs,
    .quota_read = tbfs_quota_read,
    .quota_write = tbfs_quota_write,
};

// Counts the free blocks and inodes; false on a read error.
bool count_free(struct super_block *sb, struct tbfs_sb_info *sbi)
{
    uint32_t bits_per_block = (uint32_t)sb->s_blocksize * 8;
    sbi->free_blocks = 0;
    for (uint32_t i = 0; i < sbi->disk.bitmap_blocks; i++) {
        struct buffer_head *bh = sb_bread(sb, sbi->disk.bitmap_start + i);
        if (!bh)
            return false;
        auto *map = reinterpret_cast<uint8_t *>(bh->b_data);
        for (uint32_t bit = 0; bit < bits_per_block; bit++) {
            uint32_t block = i * bits_per_block + bit;
            if (block >= sbi->disk.blocks)
                break;
            if (block >= sbi->disk.data_start && !(map[bit / 8] & (1u << (bit % 8))))
                sbi->free_blocks++;
        }
        brelse(bh);
    }
    sbi->free_inodes = 0;
    for (unsigned long ino = tbfs::ROOT_INO + 1; ino < sbi->disk.inodes; ino++) {
        struct buffer_head *bh;
        tbfs::inode *di = disk_inode(sb, ino, &bh);
        if (!di) {
            brelse(bh);
            return false;
        }
        sbi->free_inodes += di->mode == 0;
        brelse(bh);
    }
    return true;
}

bool super_is_sane(struct super_block *sb, const tbfs::super &d)
{
    uint64_t dev_blocks = (uint64_t)i_size_read(sb->s_bdev->bd_inode) / d.block_size;
    return d.version == tbfs::VERSION && (d.block_size == 1024 || d.block_size == 4096) && d.blocks <= dev_blocks &&
           d.inodes > tbfs::ROOT_INO + 1 && d.root_ino == tbfs::ROOT_INO && d.bitmap_start >= 1 &&
           d.bitmap_blocks == tbfs::bitmap_blocks(d.blocks, d.block_size) &&
           d.itable_start == d.bitmap_start + d.bitmap_blocks &&
           d.itable_blocks == tbfs::itable_blocks(d.inodes, d.block_size) &&
           d.data_start == d.itable_start + d.itable_blocks && d.data_start < d.blocks;
}

int read_super(struct super_block *sb, struct tbfs_sb_info *sbi, int silent)
{

    // The superblock sits at byte 0 whatever the block size.
    int bs = sb_min_blocksize(sb, 1024);
    if (!bs || bs > 4096)
        return -EINVAL;
    struct buffer_head *bh = sb_bread(sb, 0);
    if (!bh)
        return -EIO;
    memcpy(&sbi->disk, bh->b_data, sizeof sbi->disk);
    brelse(bh);
    if (sbi->disk.magic != tbfs::MAGIC) {
        if (!silent)
            pr_err("tbfs: %s: no tbfs superblock\n", sb->s_id);
        return -EINVAL;
    }
    if ((uint32_t)bs != sbi->disk.block_size && !sb_set_blocksize(sb, (int)sbi->disk.block_size)) {
        pr_err("tbfs: %s: block size %u unusable on this device\n", sb->s_id, sbi->disk.block_size);
        return -EINVAL;
    }
    if (!super_is_sane(sb, sbi->disk)) {
        pr_err("tbfs: %s: damaged superblock\n", sb->s_id);
        return -EINVAL;
    }
    if (!count_free(sb, sbi))
        return -EIO;

    uint64_t per = sb->s_blocksize / 4;
    uint64_t max_blocks = tbfs::NDIRECT + per + per * per;
    sb->s_maxbytes = (loff_t)(max_blocks * sb->s_blocksize);
    if (sb->s_maxbytes > 0x7ffffffffffLL)
        sb->s_maxbytes = 0x7ffffffffffLL;
    sb->s_magic = tbfs::MAGIC;
    sb->s_op = &tbfs_sops;
    sb->s_xattr = const_cast<const struct xattr_handler **>(tbfs_xattr_handlers);
    sb->s_flags |= MOUNT_POSIXACL;
    sb->dq_op = &dquot_operations;
    sb->s_qcop = &dquot_quotactl_ops;
    sb->s_time_gran = 1000000000;

    struct inode *root = tbfs_iget(sb, tbfs::ROOT_INO);
    if (IS_ERR(root))
        return (int)PTR_ERR(root);
    if (!S_ISDIR(root->i_mode)) {
        iput(root);
        pr_err("tbfs: %s: the root is not a directory\n", sb->s_id);
        return -EINVAL;
    }
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

int tbfs_fill_super(struct super_block *sb, void *, int silent)
{
    auto *sbi = static_cast<struct tbfs_sb_info *>(kzalloc(sizeof(struct tbfs_sb_info), GFP_KERNEL_CTX));
    if (!sbi)
        return -ENOMEM;
    mutex_init(&sbi->alloc_lock);
    sb->s_fs_info = sbi;
    int err = read_super(sb, sbi, silent);
    if (err) {
        // Without a root the superblock goes without put_super.
        sb->s_fs_info = nullptr;
        kfree(sbi);
    }
    return err;
}

struct dentry *tbfs_mount(struct file_system_type *fs_type, int flags, const char *dev_name, void *data)
{
    return mount_bdev(fs_type, flags, dev_name, data, tbfs_fill_super);
}

struct file_system_type tbfs_fs_type = {
    .name = "tbfs",
    .fs_flags = FST_REQUIRES_DEV,
    .mount = tbfs_mount,
    .kill_sb = kill_block_super,
};

int __init init_tbfs(void)
{
    tbfs_inode_cache = kmem_cache_create("tbfs_inode_cache", sizeof(struct tbfs_inode_info), 0,
                                         SLAB_RECLAIMABLE | SLAB_PANIC_ON_FAILURE, tbfs_inode_ctor);
    return register_filesystem(&tbfs_fs_type);
}
device_initcall(init_tbfs);

const struct address_space_operations tbfs_aops = {
    .writepage = tbfs_writepage,
    .readpage = tbfs_readpage,
    .writepages = tbfs_writepages,
    .set_page_dirty = __set_page_dirty_buffers,
    .readpages = tbfs_readpages,
    .write_begin = tbfs_write_begin,
    .write_end = generic_write_end,
    .bmap = tbfs_bmap,
    .invalidatepage = block_invalidatepage,
    .direct_IO = tbfs_direct_IO,
    .is_partially_uptodate = block_is_partially_uptodate,
    // A page whose memory failed leaves the cache, dirty or not: the next
    // access reads the disk's copy instead of faulting on the poison.
    .error_remove_page = generic_error_remove_page,
};

const struct inode_operations tbfs_file_iops = {
    .get_acl = tbfs_get_acl,
    .setattr = tbfs_setattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = generic_listxattr,
    .removexattr = generic_removexattr,
    .fiemap = tbfs_fiemap,
    .set_acl = tbfs_set_acl,
};

const struct inode_operations tbfs_dir_iops = {
    .lookup = tbfs_lookup,
    .get_acl = tbfs_get_acl,
    .create = tbfs_create,
    .link = tbfs_link,
    .unlink = tbfs_unlink,
    .mkdir = tbfs_mkdir,
    .rmdir = tbfs_rmdir,
    .mknod = tbfs_mknod,
    .rename = tbfs_rename,
    .setattr = tbfs_setattr,
    .setxattr = generic_setxattr,
    .getxattr = generic_getxattr,
    .listxattr = generic_listxattr,
    .removexattr = generic_removexattr,
    .set_acl = tbfs_set_acl,
};

const struct file_operations tbfs_file_fops = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .open = dquot_file_open,
    .fsync = generic_file_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

const struct file_operations tbfs_dir_fops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = tbfs_iterate,
    .fsync = generic_file_fsync,
};

} // namespace

uint32_t *tbfs_xattr_slot(struct inode *inode) { return &TI(inode)->xattr_block; }
uint32_t tbfs_alloc_xattr_block(struct inode *inode, int *err) { return alloc_map_block(inode, err); }
void tbfs_free_xattr_block(struct inode *inode, uint32_t block) { free_block(inode, block); }
// The block map for the quota files' I/O (tbfs_quota.cpp).
int tbfs_map_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
    return tbfs_get_block(inode, iblock, bh, create);
}
