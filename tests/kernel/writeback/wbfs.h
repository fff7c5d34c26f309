// The writeback suite's file system: "wbtest", mounted on a backing
// device of the test's own, whose pages and inodes go nowhere but are
// counted.  writepage puts a page under write-out and ends it at once,
// or holds it until wbfs_release_held(); write_inode counts its calls.
//
// Use:
//     wbfs_dev d; wbfs_dev_init(t, &d);          // a registered device
//     struct super_block *sb = wbfs_mount(t, &d); // an instance on it
//     struct inode *inode = wbfs_new_file(sb, ino);
//     wbfs_dirty(inode, index);                   // a dirty page
//     ... wbfs_of(inode)->written ...
//     wbfs_put_file(inode); wbfs_umount(sb); wbfs_dev_exit(&d);
#pragma once

#include <tovix/atomic.h>
#include <tovix/backing-dev.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>

struct wbfs_inode {
    atomic_t written;      // pages writepage took
    atomic_t by_worker;    // of those, taken on a workqueue worker
    atomic_t write_inodes; // write_inode calls
    long fail_index;       // writepage fails this page with -EIO (-1: none)
    bool hold;             // write-out ends only at wbfs_release_held()
    bool set_error;        // the write-out ends with PG_error
};

struct wbfs_dev {
    struct backing_dev_info bdi;
    char name[24];
};

// A device with dirty accounting and write-back, registered as
// "wbtest-<n>"; 0 or an error (reported on t).
int wbfs_dev_init(ktest *t, wbfs_dev *d);
void wbfs_dev_exit(wbfs_dev *d);

struct super_block *wbfs_mount(ktest *t, wbfs_dev *d);
void wbfs_umount(struct super_block *sb);

// A hashed regular file of 64 pages; null when out of memory.
struct inode *wbfs_new_file(struct super_block *sb, unsigned long ino);
// Evicts the file at once (waits for its write-out, drops its pages).
void wbfs_put_file(struct inode *inode);
static inline wbfs_inode *wbfs_of(struct inode *inode) { return static_cast<wbfs_inode *>(inode->i_private); }

// Makes page `index` present, up to date and dirty.
void wbfs_dirty(struct inode *inode, unsigned long index);
// Whether page `index` is present and dirty / under write-out.
bool wbfs_page_dirty(struct inode *inode, unsigned long index);
bool wbfs_page_writeback(struct inode *inode, unsigned long index);
// Puts a present page under write-out that only wbfs_release_held ends.
void wbfs_hold_writeback(struct inode *inode, unsigned long index);
// Ends the write-out of every held page; how many there were.
int wbfs_release_held(void);

// Polls `pred` until it holds or about 30 seconds passed.
bool wbfs_wait_for(bool (*pred)(void *), void *arg);
