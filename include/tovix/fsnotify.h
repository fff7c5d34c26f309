// Change notification as the VFS reports to it: the entry points of the
// notification core (the listeners' side is <tovix/fsnotify_backend.h>).
#pragma once

#include <tovix/types.h>

struct dentry;
struct inode;
struct list_head;
struct path;
struct vfsmount;

// Event bits.
constexpr u32 FSNOTIFY_OPEN_PERM = 0x10000;   // may this file be opened?
constexpr u32 FSNOTIFY_ACCESS_PERM = 0x20000; // may it be read?
// On a directory's mask: its children report their events to it.
constexpr u32 FSNOTIFY_EVENT_ON_CHILD = 0x08000000;

// What an event's data points at.
constexpr int FSNOTIFY_DATA_NONE = 0;
constexpr int FSNOTIFY_DATA_PATH = 1;
constexpr int FSNOTIFY_DATA_INODE = 2;

extern "C" {
// Reports `mask` of `dentry` (or of the path's dentry) to its parent
// directory's watchers: 0, or a listener's refusal of a permission event.
int __fsnotify_parent(struct path *path, struct dentry *dentry, u32 mask);
// Reports `mask` to the watchers of `to_tell`: 0, or the first refusal.
int fsnotify(struct inode *to_tell, u32 mask, void *data, int data_is, const unsigned char *file_name, u32 cookie);
// A fresh value pairing the two halves of one rename.
u32 fsnotify_get_cookie(void);
// Drops every mark of an inode being freed, of a mount being freed.
void __fsnotify_inode_delete(struct inode *inode);
void __fsnotify_vfsmount_delete(struct vfsmount *mnt);
// Tells every watched inode of an unmounted superblock (its s_inodes) that
// it is gone and drops the marks.
void fsnotify_unmount_inodes(struct list_head *list);
}
