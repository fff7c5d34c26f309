// Character devices.  A driver registers a region of device numbers (a
// fixed major or the highest free one chosen for it) and adds a cdev that
// serves part of it.  Opening a character-device inode finds the cdev for
// the inode's number through the device-number map, binds the inode to it
// and hands the file to the driver's operations.
//
// References: every open file of a cdev holds one (dropped at its last
// close), and so does the driver from cdev_init/cdev_alloc until
// cdev_del.  An inode's i_cdev is only a hint kept for the next open: the
// last reference unbinds every inode before the cdev goes.
//
// The region calls, chrdev_open, cd_forget and def_chr_fops are declared
// in <tovix/fs.h>.
#pragma once

#include <tovix/kobject.h>
#include <tovix/list.h>
#include <tovix/types.h>

struct file_operations;
struct inode;
struct file;
struct module;
struct seq_file;

struct cdev {
    struct kobject kobj;
    struct module *owner;
    const struct file_operations *ops;
    struct list_head list; // inodes bound to it, through their i_devices
    dev_t dev;             // first number served
    unsigned int count;    // numbers served
};

extern "C" {
// ---- fs/char_dev.cpp
// A zeroed cdev that frees itself at its last reference, or null.
struct cdev *cdev_alloc(void);
// Prepares a cdev embedded in the caller's object (its release does not free it).
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
// Serves [dev, dev + count) from now on: 0 or the map's error.
int cdev_add(struct cdev *p, dev_t dev, unsigned int count);
// Stops serving new opens and drops the driver's reference; open files
// keep the cdev until they close.
void cdev_del(struct cdev *p);
// The cdev's object with a reference (and its owner pinned), or null when
// it is going away; cdev_put drops both (null ignored).
struct kobject *cdev_get(struct cdev *p);
void cdev_put(struct cdev *p);

// The regions of chain `offset` (majors congruent to it modulo 255), one
// "major name" line each, for the device list.
void chrdev_show(struct seq_file *f, off_t offset);
}

