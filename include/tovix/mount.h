// A mount as the rest of the kernel sees it: what is mounted and how.
#pragma once

struct dentry;
struct super_block;

// Per-mount flags (`mnt_flags`).
constexpr int MNTF_NOSUID = 0x1; // set-id bits and file capabilities ignored
constexpr int MNTF_NODEV = 0x2;
constexpr int MNTF_NOEXEC = 0x4;

struct vfsmount {
    struct dentry *mnt_root; // root of the mounted tree
    struct super_block *mnt_sb;
    int mnt_flags;
};
