// Change events of open files (access, modify, open, close), told to the
// watchers of the file's directory, then to those of the file and of the
// mount it was opened through.  An event that neither the inode's nor the
// mount's mask names goes no further than these tests, except a write to
// a file or mount that has marks, which must still end their ignored
// masks.
#pragma once

#include <tovix/auditsc.h>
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
    bool marked = READ_ONCE(inode->i_fsnotify_marks.first);
    if (path->mnt) {
        struct mount *mnt = real_mount(path->mnt);
        watched |= READ_ONCE(mnt->mnt_fsnotify_mask);
        marked |= READ_ONCE(mnt->mnt_fsnotify_marks.first) != nullptr;
    }
    // A write goes to every mark, watched or not, to end ignored masks.
    if ((watched & mask & ~IS_DIR) || ((mask & MODIFY) && marked))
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

// ---- Directory and attribute changes.  Each is told to the directory's
// watchers with the entry's name, then to the object's own.

namespace file_events {

constexpr u32 ATTRIB = 0x4;
constexpr u32 MOVED_FROM = 0x40;
constexpr u32 MOVED_TO = 0x80;
constexpr u32 CREATE = 0x100;
constexpr u32 DELETE = 0x200;
constexpr u32 DELETE_SELF = 0x400;
constexpr u32 MOVE_SELF = 0x800;
constexpr u32 ON_CHILD = FSNOTIFY_EVENT_ON_CHILD;
constexpr u32 DN_RENAME = 0x10000000; // a move within one directory

inline void to_inode(struct inode *inode, u32 mask)
{
    fsnotify(inode, mask, inode, FSNOTIFY_DATA_INODE, nullptr, 0);
}

} // namespace file_events

// A name's link count changed (link, unlink, a replaced rename target).
static inline void fsnotify_link_count(struct inode *inode) { file_events::to_inode(inode, file_events::ATTRIB); }

// A name that now exists is reported to an audited call with its inode
// first: a watch re-bound to it by the event below then matches the call
// that made it.
static inline void fsnotify_create(struct inode *dir, struct dentry *dentry)
{
    audit_inode_child(dir, dentry, AUDIT_TYPE_CHILD_CREATE);
    fsnotify(dir, file_events::CREATE, dentry->d_inode, FSNOTIFY_DATA_INODE, dentry->d_name.name, 0);
}

static inline void fsnotify_mkdir(struct inode *dir, struct dentry *dentry)
{
    audit_inode_child(dir, dentry, AUDIT_TYPE_CHILD_CREATE);
    fsnotify(dir, file_events::CREATE | file_events::IS_DIR, dentry->d_inode, FSNOTIFY_DATA_INODE,
             dentry->d_name.name, 0);
}

static inline void fsnotify_link(struct inode *dir, struct inode *inode, struct dentry *new_dentry)
{
    fsnotify_link_count(inode);
    audit_inode_child(dir, new_dentry, AUDIT_TYPE_CHILD_CREATE);
    fsnotify(dir, file_events::CREATE, inode, FSNOTIFY_DATA_INODE, new_dentry->d_name.name, 0);
}

// The name is gone: told to the watchers of its directory (d_delete).
static inline void fsnotify_nameremove(struct dentry *dentry, bool isdir)
{
    u32 mask = file_events::DELETE;
    if (isdir)
        mask |= file_events::IS_DIR;
    __fsnotify_parent(nullptr, dentry, mask);
}

// The inode's last name went with its last dentry: its watchers hear so,
// and their watches end.
static inline void fsnotify_inoderemove(struct inode *inode)
{
    file_events::to_inode(inode, file_events::DELETE_SELF);
    __fsnotify_inode_delete(inode);
}

// Both halves of one rename share a cookie.  `old_name` is a copy taken
// before the move; `moved` now carries the new name.
static inline void fsnotify_move(struct inode *old_dir, struct inode *new_dir, const unsigned char *old_name,
                                 bool isdir, struct inode *target, struct dentry *moved)
{
    struct inode *source = moved->d_inode;
    u32 cookie = fsnotify_get_cookie();
    u32 old_dir_mask = file_events::ON_CHILD | file_events::MOVED_FROM;
    u32 new_dir_mask = file_events::ON_CHILD | file_events::MOVED_TO;
    if (old_dir == new_dir)
        old_dir_mask |= file_events::DN_RENAME;
    if (isdir) {
        old_dir_mask |= file_events::IS_DIR;
        new_dir_mask |= file_events::IS_DIR;
    }
    fsnotify(old_dir, old_dir_mask, source, FSNOTIFY_DATA_INODE, old_name, cookie);
    fsnotify(new_dir, new_dir_mask, source, FSNOTIFY_DATA_INODE, moved->d_name.name, cookie);
    if (target)
        fsnotify_link_count(target);
    if (source)
        file_events::to_inode(source, file_events::MOVE_SELF);
    audit_inode_child(new_dir, moved, AUDIT_TYPE_CHILD_CREATE);
}

// An extended attribute was set or removed.
static inline void fsnotify_xattr(struct dentry *dentry)
{
    u32 mask = file_events::ATTRIB;
    if (S_ISDIR(dentry->d_inode->i_mode))
        mask |= file_events::IS_DIR;
    __fsnotify_parent(nullptr, dentry, mask);
    file_events::to_inode(dentry->d_inode, mask);
}

// Events of a successful attribute change, from the bits it changed.
static inline void fsnotify_change(struct dentry *dentry, unsigned int ia_valid)
{
    struct inode *inode = dentry->d_inode;
    u32 mask = 0;
    if (ia_valid & (IA_UID | IA_GID | IA_MODE))
        mask |= file_events::ATTRIB;
    if (ia_valid & IA_SIZE)
        mask |= file_events::MODIFY;
    if ((ia_valid & (IA_ATIME | IA_MTIME)) == (IA_ATIME | IA_MTIME))
        mask |= file_events::ATTRIB;
    else if (ia_valid & IA_ATIME)
        mask |= file_events::ACCESS;
    else if (ia_valid & IA_MTIME)
        mask |= file_events::MODIFY;
    if (!mask)
        return;
    if (S_ISDIR(inode->i_mode))
        mask |= file_events::IS_DIR;
    __fsnotify_parent(nullptr, dentry, mask);
    file_events::to_inode(inode, mask);
}
