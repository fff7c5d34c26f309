// inotify's kernel records, shared by its event handler and its file.
#pragma once

#include <tovix/fsnotify_backend.h>

struct inotify_event_info {
    struct fsnotify_event fse;
    int wd;
    u32 sync_cookie;
    int name_len; // without the NUL
    char name[];
};

struct inotify_inode_mark {
    struct fsnotify_mark fsn_mark;
    int wd; // -1 while not in the group's table
};

static inline struct inotify_event_info *INOTIFY_E(struct fsnotify_event *fse)
{
    return container_of(fse, struct inotify_event_info, fse);
}

extern const struct fsnotify_ops inotify_fsnotify_ops;

void inotify_ignored_and_remove_idr(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group);
int inotify_handle_event(struct fsnotify_group *group, struct inode *inode, struct fsnotify_mark *inode_mark,
                         struct fsnotify_mark *vfsmount_mark, u32 mask, void *data, int data_type,
                         const unsigned char *file_name, u32 cookie);
int inotify_show_fdinfo(struct seq_file *m, struct file *f);
