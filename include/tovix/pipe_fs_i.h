// Pipes: a ring of page-sized buffer slots shared by the files that read
// and write one pipe or FIFO inode (its `i_pipe`).
//
// Every field but `files` is guarded by `mutex` while files use the pipe;
// `files` and the inode's `i_pipe` are guarded by the inode's `i_lock`.
// A pipe without files (a direct splice's private pipe) has one user and
// is never locked: pipe_lock and pipe_unlock do nothing for it.
//
// A slot is empty when its `ops` is NULL; emptying a slot always goes
// through the `release` of the operations it was filled with.  The ring
// size is a power of two, so the slot after i is (i + 1) & (buffers - 1).
#pragma once

#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/types.h>
#include <tovix/wait.h>

#ifndef __user
#define __user
#endif

struct page;
struct file;
struct inode;
struct fasync_struct;
struct ctl_table;
struct pipe_inode_info;

// Slot flags (`pipe_buffer.flags`).
constexpr unsigned int PIPE_BUF_FLAG_LRU = 0x01;    // page belongs to the LRU
constexpr unsigned int PIPE_BUF_FLAG_ATOMIC = 0x02; // data mapped atomically
constexpr unsigned int PIPE_BUF_FLAG_GIFT = 0x04;   // page given away by vmsplice
constexpr unsigned int PIPE_BUF_FLAG_PACKET = 0x08; // one read empties the slot

// Slots of a new pipe; the ring never shrinks below one.
constexpr unsigned int PIPE_DEF_BUFFERS = 16;

// The pipefs superblock's magic.
constexpr unsigned long PIPEFS_MAGIC = 0x50495045;

extern "C" {

struct pipe_buffer;

struct pipe_buf_operations {
    int can_merge; // a write may append to this slot's page
    // The data is present and valid: 0, or a negative error.
    int (*confirm)(struct pipe_inode_info *, struct pipe_buffer *);
    // The slot is emptied: drop its page.
    void (*release)(struct pipe_inode_info *, struct pipe_buffer *);
    // 0 with the page locked when the caller may own the page, else 1.
    int (*steal)(struct pipe_inode_info *, struct pipe_buffer *);
    // Another reference to the slot's page.
    void (*get)(struct pipe_inode_info *, struct pipe_buffer *);
};

struct pipe_buffer {
    struct page *page;
    unsigned int offset; // start of the data in the page
    unsigned int len;    // bytes of data
    const struct pipe_buf_operations *ops;
    unsigned int flags; // PIPE_BUF_FLAG_*
    unsigned long private_; // the producer's
};

struct pipe_inode_info {
    struct mutex mutex;
    wait_queue_head_t wait; // readers, writers and pollers
    unsigned int nrbufs;    // slots holding data
    unsigned int curbuf;    // first slot with data
    unsigned int buffers;   // ring size in slots
    unsigned int readers;
    unsigned int writers;
    unsigned int files; // open files; under the inode's i_lock
    unsigned int waiting_writers;
    unsigned int r_counter; // read opens ever made, from 1
    unsigned int w_counter; // write opens ever made, from 1
    // Free pages kept for later writes, linked through their lru and
    // taken newest first (still in the cache); never more than the ring
    // has slots, so a pipe holds no more pages than when it is full.
    struct list_head stash;
    unsigned int nr_stash;
    struct fasync_struct *fasync_readers;
    struct fasync_struct *fasync_writers;
    struct pipe_buffer *bufs;
};

// The ring, its locking and its waits.
struct pipe_inode_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_inode_info *pipe);
void pipe_lock(struct pipe_inode_info *pipe);
void pipe_unlock(struct pipe_inode_info *pipe);
void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2);
// Sleeps once, interruptibly, with the (held) lock dropped.
void pipe_wait(struct pipe_inode_info *pipe);

// The buffer operations every producer may use.
int generic_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int generic_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);

// Files.
extern const struct file_operations pipefifo_fops;
int fifo_open(struct inode *inode, struct file *filp);
int create_pipe_files(struct file **res, int flags);
int do_pipe_flags(int *fd, int flags);
// The pipe of a pipe or FIFO file, else NULL.
struct pipe_inode_info *get_pipe_info(struct file *file);
// F_SETPIPE_SZ and F_GETPIPE_SZ.
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);

// fs.pipe-max-size: the largest ring an unprivileged F_SETPIPE_SZ may ask
// for, in bytes, and its floor.
extern unsigned int pipe_max_size;
extern unsigned int pipe_min_size;
int pipe_proc_fn(struct ctl_table *table, int write, void __user *buf, size_t *lenp, loff_t *ppos);

long sys_pipe(int __user *fildes);
long sys_pipe2(int __user *fildes, int flags);

} // extern "C"

// The slot `n` places after `i`.
static inline unsigned int pipe_slot(const struct pipe_inode_info *pipe, unsigned int i, unsigned int n = 0)
{
    return (i + n) & (pipe->buffers - 1);
}
