// Splicing: moving data between files and pipes by handing page
// references to pipe slots instead of copying bytes.
//
// Producers fill a pipe with a batch of pages (`splice_pipe_desc`,
// `splice_to_pipe`); consumers drain it slot by slot through an actor
// (`splice_desc`, `__splice_from_pipe`).  Both hold the pipe lock while
// they touch slots and drop it only inside pipe_wait.
#pragma once

#include <tovix/pipe_fs_i.h>
#include <tovix/types.h>

struct file;
struct page;
struct iov_iter;
struct iovec;

// Splice flags (user ABI).
constexpr unsigned int SPLICE_F_NONBLOCK = 0x02; // the pipe side does not wait
constexpr unsigned int SPLICE_F_MORE = 0x04;     // more data will follow
constexpr unsigned int SPLICE_F_GIFT = 0x08;     // vmsplice'd pages may be stolen

extern "C" {

// One drain of a pipe, on the caller's stack.
struct splice_desc {
    size_t total_len; // bytes still wanted
    unsigned int len; // bytes for the current slot
    unsigned int flags;
    union {
        struct iov_iter *iter; // pipe_to_user's destination
        struct file *file;     // the target file
        void *data;
    } u;
    loff_t pos;       // file position
    loff_t *opos;     // the output position of a direct splice
    size_t num_spliced;
    bool need_wakeup; // slots were emptied: wake writers
};

struct partial_page {
    unsigned int offset;
    unsigned int len;
    unsigned long private_;
};

// A batch of pages to put into a pipe.  The arrays hold PIPE_DEF_BUFFERS
// entries on the caller's stack unless splice_grow_spd replaced them.
struct splice_pipe_desc {
    struct page **pages;
    struct partial_page *partial;
    int nr_pages;
    unsigned int nr_pages_max;
    unsigned int flags;
    const struct pipe_buf_operations *ops;
    void (*spd_release)(struct splice_pipe_desc *, unsigned int);
};

// Consumes up to sd->len bytes of the slot: the bytes taken, 0 to stop,
// or a negative error.
typedef int(splice_actor)(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *);
typedef int(splice_direct_actor)(struct pipe_inode_info *, struct splice_desc *);

extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
extern const struct pipe_buf_operations default_pipe_buf_ops;
extern const struct pipe_buf_operations nosteal_pipe_buf_ops;

ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                         unsigned int flags, splice_actor *actor);
// The caller holds the pipe lock.
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor);

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int flags);
ssize_t default_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int flags);
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                               unsigned int flags);
ssize_t default_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                  unsigned int flags);
// Drains a pipe into a socket through its sendpage.
ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                                unsigned int flags);

ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor);
ssize_t do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
                      unsigned int flags);

int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
void splice_shrink_spd(struct splice_pipe_desc *spd);
void spd_release_page(struct splice_pipe_desc *spd, unsigned int i);

ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos);

long sys_splice(int fd_in, loff_t __user *off_in, int fd_out, loff_t __user *off_out, size_t len,
                unsigned int flags);
long sys_tee(int fdin, int fdout, size_t len, unsigned int flags);
long sys_vmsplice(int fd, const struct iovec __user *iov, unsigned long nr_segs, unsigned int flags);

} // extern "C"
