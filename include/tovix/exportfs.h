// File handles: an opaque, lasting name for a file that a filesystem can
// turn back into the file without a path.  A filesystem takes part through
// the `export_operations` of its superblock; the generic form of a handle
// is the inode number and generation (and the parent's, when asked for).
//
// Decoding may find a dentry that is not yet joined to the tree (a
// disconnected root, made by d_obtain_alias).  A directory must be joined
// before it is handed out; this code climbs with the filesystem's
// get_parent, finds each name with get_name (or a directory search) and
// looks it up so that the dentry cache splices the found dentry in.
// Renames and removals racing with that climb end a step early, never in
// a wrong tree: the climb checks what it reached and reports -ESTALE when
// it cannot vouch for it.
#pragma once

#include <tovix/types.h>

struct dentry;
struct inode;
struct super_block;
struct vfsmount;
struct file_handle;

enum fid_type {
    FILEID_ROOT = 0,
    FILEID_INO32_GEN = 1,        // inode number, generation
    FILEID_INO32_GEN_PARENT = 2, // and the parent's number and generation
    // Other filesystems' formats; nothing here produces them.
    FILEID_BTRFS_WITHOUT_PARENT = 0x4d,
    FILEID_BTRFS_WITH_PARENT = 0x4e,
    FILEID_BTRFS_WITH_PARENT_ROOT = 0x4f,
    FILEID_UDF_WITHOUT_PARENT = 0x51,
    FILEID_UDF_WITH_PARENT = 0x52,
    FILEID_NILFS_WITHOUT_PARENT = 0x61,
    FILEID_NILFS_WITH_PARENT = 0x62,
    FILEID_FAT_WITHOUT_PARENT = 0x71,
    FILEID_FAT_WITH_PARENT = 0x72,
    FILEID_INVALID = 0xff, // no handle in the room given
};

// Longest handle body, in bytes.
constexpr int EXPORTFS_MAX_HANDLE = 128;
// Room a name found by get_name needs.
constexpr int EXPORTFS_NAME_MAX = 256;

// The body of a handle, in the views the generic form uses; a body read
// from user space holds only the words its length says.
struct fid {
    union {
        struct {
            u32 ino;
            u32 gen;
            u32 parent_ino;
            u32 parent_gen;
        } i32;
        u32 raw[EXPORTFS_MAX_HANDLE / 4];
    };
};

struct export_operations {
    // Writes the handle of `inode` (with `parent`'s when not null) into fh;
    // *max_len is the room in 32-bit words, set to the words used or needed.
    // The handle type, or FILEID_INVALID.
    int (*encode_fh)(struct inode *inode, u32 *fh, int *max_len, struct inode *parent);
    // The file (or the parent recorded in the handle): a referenced dentry,
    // null or an error pointer.
    struct dentry *(*fh_to_dentry)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
    struct dentry *(*fh_to_parent)(struct super_block *sb, struct fid *fid, int fh_len, int fh_type);
    // The name of `child` in `parent` into name (256 bytes, NUL-terminated).
    int (*get_name)(struct dentry *parent, char *name, struct dentry *child);
    // The parent of the directory `child`, referenced.
    struct dentry *(*get_parent)(struct dentry *child);
    int (*commit_metadata)(struct inode *inode);
};

extern "C" {
// ---- fs/exportfs/expfs.cpp
int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent);
int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int connectable);
// The dentry the handle names, connected when it is a directory, and
// acceptable to `acceptable`; or an error pointer (-ESTALE, -EACCES, ...).
struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
                                  int (*acceptable)(void *context, struct dentry *dentry), void *context);
int exportfs_get_name(struct vfsmount *mnt, struct dentry *dir, char *name, struct dentry *child);

// ---- fs/fhandle.cpp
// Accepts every dentry.
int vfs_dentry_acceptable(void *context, struct dentry *dentry);
long sys_name_to_handle_at(int dfd, const char *name, struct file_handle *handle, int *mnt_id, int flag);
long sys_open_by_handle_at(int mountdirfd, struct file_handle *handle, int flags);
}
