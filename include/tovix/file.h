// Descriptor lookups for system calls.  A light lookup hands back the file
// with flags saying what the caller must undo: drop a reference (when the
// table is shared) or unlock the position lock.
#pragma once

#include <tovix/fs.h>
#include <tovix/types.h>

struct files_struct;

constexpr unsigned int FDPUT_FPUT = 1;
constexpr unsigned int FDPUT_POS_UNLOCK = 2;

struct fd {
    struct file *file;
    unsigned int flags;
};

extern "C" {
// ---- fs/file.cpp
int get_unused_fd_flags(unsigned flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *f);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);
int replace_fd(unsigned fd, struct file *file, unsigned flags);
int f_dupfd(unsigned int from, struct file *file, unsigned flags);
long sys_dup(unsigned int fildes);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
}

static inline struct fd __to_fd(unsigned long v)
{
    return (struct fd){(struct file *)(v & ~3UL), (unsigned int)(v & 3)};
}
static inline struct fd fdget(unsigned int fd) { return __to_fd(__fdget(fd)); }
static inline struct fd fdget_raw(unsigned int fd) { return __to_fd(__fdget_raw(fd)); }
static inline struct fd fdget_pos(unsigned int fd) { return __to_fd(__fdget_pos(fd)); }
static inline void fdput(struct fd fd)
{
    if (fd.flags & FDPUT_FPUT)
        fput(fd.file);
}
static inline void fdput_pos(struct fd f)
{
    if (f.flags & FDPUT_POS_UNLOCK)
        __f_unlock_pos(f.file);
    fdput(f);
}
