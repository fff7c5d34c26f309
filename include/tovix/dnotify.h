// Directory-change signals (fcntl F_NOTIFY).
#pragma once

#include <tovix/fs.h>

// /proc/sys/fs/dir-notify-enable: 0 refuses new requests.
extern int dir_notify_enable;

// F_NOTIFY on descriptor fd of filp: 0 or a negative error.
int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg);
// Every close of a descriptor: the closing table's request on the file
// goes, and the directory's mark with its last request.
void dnotify_flush(struct file *filp, fl_owner_t id);
