// Change events of open files (access, modify, open, close), told to the
// watchers of the file's directory, then to those of the file and of the
// mount it was opened through.  An event that neither the inode's nor the
// mount's mask names goes no further than these tests, except a write,
// which must still end the listeners' ignored masks.
#pragma once

#include <tovix/dcache.h>
#include <tovix/fs.h>
#include <tovix/fsnotify.h>

#include "mount.h"

namespace file_events {

constexpr u32 ACCESS = 0x1;
constexpr u32 MODIFY = 0x2;
constexpr u32 CLOSE_WRITE = 0x8;
constexpr u32 CLOSE_NOWRITE = 0x10;
constexpr u32 OPEN = 0x20;
constexpr u32 IS_DIR = 0x40000000;

inline void tell(struct file *file, u32 mask)
{
    struct inode *inode = file_inode(file);
    struct path *path = &file->f_path;
    if (S_ISDIR(inode->i_mode))
        mask |= IS_DIR;
    if (path->dentry && (path->dentry->d_flags & DFL_PARENT_WATCHED))
        __fsnotify_parent(path, path->dentry, mask);
    u32 watched = READ_ONCE(inode->i_fsnotify_mask);
    if (path->mnt)
        watched |= READ_ONCE(real_mount(path->mnt)->mnt_fsnotify_mask);
    if ((mask & MODIFY) || (watched & mask & ~IS_DIR))
        fsnotify(inode, mask, path, FSNOTIFY_DATA_PATH, nullptr, 0);
}

} // namespace file_events

static inline void fsnotify_access(struct file *file)
{
    if (!(file->f_mode & FM_NONOTIFY))
        file_events::tell(file, file_events::ACCESS);
}

static inline void fsnotify_modify(struct file *file)
{
    if (!(file->f_mode & FM_NONOTIFY))
        file_events::tell(file, file_events::MODIFY);
}

// Told whatever the file's notification bit says.
static inline void fsnotify_open(struct file *file) { file_events::tell(file, file_events::OPEN); }

static inline void fsnotify_close(struct file *file)
{
    if (!(file->f_mode & FM_NONOTIFY))
        file_events::tell(file, (file->f_mode & FM_WRITE) ? file_events::CLOSE_WRITE : file_events::CLOSE_NOWRITE);
}
