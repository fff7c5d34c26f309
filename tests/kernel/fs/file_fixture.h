// Fixture of the descriptor and file I/O suites: an open regular file that
// needs no filesystem.  Its inode belongs to a private superblock (freeze
// counters set up, no device), it has no path, and its operation table is
// the case's to fill; the default slots keep the file's bytes in a small
// kernel buffer and count their calls.  The file carries FM_NONOTIFY (no
// dentry to notify through) and the fixture holds one reference of its
// own, so descriptors and calls may drop theirs without releasing it.
//
//     file_fixture f;
//     if (file_fixture_begin(t, &f, FM_READ | FM_WRITE)) return;
//     int fd = file_fixture_install(&f, 0);   // a new descriptor, new reference
//     ... sys_read(fd, ...) ...
//     file_fixture_end(t, &f);   // expects every other reference gone
//
// A private descriptor table keeps a case's descriptors apart from the
// test thread's own (files_guard: a copy made at construction, the old
// table back and the copy dropped at the end).
#pragma once

#include <tovix/atomic.h>
#include <tovix/fdtable.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>

constexpr size_t FILE_FIXTURE_SIZE = 8192;

struct file_fixture {
    struct super_block *sb;
    struct inode *inode;
    struct file_operations fops;
    struct inode_operations iops;
    struct file *file;
    unsigned char *data; // FILE_FIXTURE_SIZE bytes; the file's size is the inode's
    // Calls of the slots and what they were last given.
    atomic_t reads, writes, read_iters, releases, flushes, fasyncs;
    size_t last_count;
    unsigned long last_segs;
    loff_t last_pos;
    long fallocate_args[3]; // mode, offset, length of the last call
    long ioctl_result;      // the unlocked_ioctl slot's answer
    struct fasync_struct *fasync_list;
};

// A fresh file open with `mode` (FM_READ / FM_WRITE, FM_CAN_* added as the
// default slots allow; seek and positional I/O allowed): 0, or -ENOMEM
// reported on t with nothing held.
int file_fixture_begin(ktest *t, struct file_fixture *f, fmode_t mode);
// Reports on t unless the fixture's is the only reference left; then
// releases everything.
void file_fixture_end(ktest *t, struct file_fixture *f);
// Installs the file at the lowest free descriptor (a new reference, with
// O_CLOEXEC when asked): the descriptor, or the reservation's error.
int file_fixture_install(struct file_fixture *f, unsigned int flags);
// A fasync slot for cases that want one: keeps the file on the fixture's
// fasync_list through fasync_helper and counts the calls.
int file_fixture_fasync(int fd, struct file *file, int on);
// Sets the file's size (and the bytes below it: byte i is i & 0xff).
void file_fixture_set_size(struct file_fixture *f, loff_t size);

// The test thread on a private, empty copy of its descriptor table for a
// scope.
class files_guard {
public:
    files_guard();
    ~files_guard() { release(); }
    // Back to the thread's own table; the copy is dropped (closing what
    // is still open in it).  Idempotent.
    void release();
    files_guard(const files_guard &) = delete;
    files_guard &operator=(const files_guard &) = delete;
    bool ok() const { return mine_ != nullptr; }
    struct files_struct *files() const { return mine_; }

private:
    struct files_struct *saved_;
    struct files_struct *mine_;
};

// The open-file caches come from start-up (files_init); the boot suite
// file_boot makes them when start-up has not, and must run first.
