// tmpfs file handles: [generation, inode number low word, high word].
// Inodes join the inode hash only when their first handle is made, keyed
// by number plus generation, so that a handle finds the inode for as long
// as it lives.  tmpfs names are pinned and never leave the cache while
// the file exists, so a found inode always has its dentry and nothing
// here ever needs to climb to a parent.
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/exportfs.h>
#include <tovix/fs.h>
#include <tovix/spinlock.h>

#include "shmem_internal.h"

namespace {

constexpr int SHMEM_FH_WORDS = 3;

DEFINE_SPINLOCK(shmem_hash_lock);

unsigned long handle_key(u64 ino, u32 generation) { return static_cast<unsigned long>(ino + generation); }

int shmem_match(struct inode *inode, void *data)
{
    const u32 *fh = static_cast<const u32 *>(data);
    u64 ino = (static_cast<u64>(fh[2]) << 32) | fh[1];
    return inode->i_ino == ino && inode->i_generation == fh[0];
}

int shmem_encode_fh(struct inode *inode, u32 *fh, int *len, struct inode *)
{
    if (*len < SHMEM_FH_WORDS) {
        *len = SHMEM_FH_WORDS;
        return FILEID_INVALID;
    }
    if (hlist_unhashed(&inode->i_hash)) {
        // Two first handles at once must hash it once; the check is
        // repeated under the lock for that.
        spin_lock(&shmem_hash_lock);
        if (hlist_unhashed(&inode->i_hash))
            __insert_inode_hash(inode, handle_key(inode->i_ino, inode->i_generation));
        spin_unlock(&shmem_hash_lock);
    }
    u64 ino = inode->i_ino;
    fh[0] = inode->i_generation;
    fh[1] = static_cast<u32>(ino);
    fh[2] = static_cast<u32>(ino >> 32);
    *len = SHMEM_FH_WORDS;
    return FILEID_INO32_GEN;
}

struct dentry *shmem_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int)
{
    if (fh_len < SHMEM_FH_WORDS)
        return nullptr;
    u64 ino = (static_cast<u64>(fid->raw[2]) << 32) | fid->raw[1];
    struct inode *inode = ilookup5(sb, handle_key(ino, fid->raw[0]), shmem_match, fid->raw);
    if (!inode)
        return nullptr;
    struct dentry *dentry = d_find_any_alias(inode);
    iput(inode);
    return dentry;
}

struct dentry *shmem_get_parent(struct dentry *) { return static_cast<struct dentry *>(ERR_PTR(-ESTALE)); }

} // namespace

extern "C" {

const struct export_operations shmem_export_ops = {
    .encode_fh = shmem_encode_fh,
    .fh_to_dentry = shmem_fh_to_dentry,
    .fh_to_parent = nullptr,
    .get_name = nullptr,
    .get_parent = shmem_get_parent,
    .commit_metadata = nullptr,
};

} // extern "C"
