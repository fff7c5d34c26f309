// Register sets: a task's registers as a debugger and a core file see
// them, one table per architecture view.  Each set is an array of `n`
// entries of `size` bytes; its operations move a byte range of it to or
// from either a kernel buffer (kbuf, when not null) or user memory.
//
// The target is stopped (a traced task in its stop) or is the current
// task writing its own core file: its saved registers hold still.
#pragma once

#include <tovix/errno.h>
#include <tovix/string.h>
#include <tovix/types.h>
#include <tovix/uaccess.h>

struct task_struct;
struct user_regset;

typedef int user_regset_active_fn(struct task_struct *target, const struct user_regset *regset);
typedef int user_regset_get_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                               unsigned int count, void *kbuf, void __user *ubuf);
typedef int user_regset_set_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
                               unsigned int count, const void *kbuf, const void __user *ubuf);
typedef int user_regset_writeback_fn(struct task_struct *target, const struct user_regset *regset, int immediate);

struct user_regset {
    user_regset_get_fn *get;
    user_regset_set_fn *set;
    // The entries in use: 0 when the set holds nothing worth a note.
    user_regset_active_fn *active;
    user_regset_writeback_fn *writeback;
    unsigned int n;
    unsigned int size;
    unsigned int align;
    unsigned int bias;
    unsigned int core_note_type;
};

struct user_regset_view {
    const char *name;
    const struct user_regset *regsets;
    unsigned int n;
    u32 e_flags;
    u16 e_machine;
    u8 ei_osabi;
};

extern "C" const struct user_regset_view *task_user_regset_view(struct task_struct *task);

// The part of [start, end) (end -1: to the set's end) that the transfer at
// *pos covers is copied out of `data`; pos, count and the buffer pointer
// move past it.
static inline int user_regset_copyout(unsigned int *pos, unsigned int *count, void **kbuf, void __user **ubuf,
                                      const void *data, int start, int end)
{
    if (*count == 0 || *pos < (unsigned int)start)
        return 0;
    if (end >= 0 && *pos >= (unsigned int)end)
        return 0;
    unsigned int copy = (end < 0) ? *count : (unsigned int)end - *pos;
    if (copy > *count)
        copy = *count;
    const char *from = static_cast<const char *>(data) + (*pos - (unsigned int)start);
    if (*kbuf) {
        memcpy(*kbuf, from, copy);
        *kbuf = static_cast<char *>(*kbuf) + copy;
    } else {
        if (__copy_to_user(*ubuf, from, copy))
            return -EFAULT;
        *ubuf = static_cast<char __user *>(*ubuf) + copy;
    }
    *pos += copy;
    *count -= copy;
    return 0;
}

static inline int user_regset_copyin(unsigned int *pos, unsigned int *count, const void **kbuf,
                                     const void __user **ubuf, void *data, int start, int end)
{
    if (*count == 0 || *pos < (unsigned int)start)
        return 0;
    if (end >= 0 && *pos >= (unsigned int)end)
        return 0;
    unsigned int copy = (end < 0) ? *count : (unsigned int)end - *pos;
    if (copy > *count)
        copy = *count;
    char *to = static_cast<char *>(data) + (*pos - (unsigned int)start);
    if (*kbuf) {
        memcpy(to, *kbuf, copy);
        *kbuf = static_cast<const char *>(*kbuf) + copy;
    } else {
        if (__copy_from_user(to, *ubuf, copy))
            return -EFAULT;
        *ubuf = static_cast<const char __user *>(*ubuf) + copy;
    }
    *pos += copy;
    *count -= copy;
    return 0;
}

// Bytes of [start, end) that the set does not back: read as zeros,
// written ones are ignored.
static inline int user_regset_copyout_zero(unsigned int *pos, unsigned int *count, void **kbuf,
                                           void __user **ubuf, int start, int end)
{
    if (*count == 0 || *pos < (unsigned int)start)
        return 0;
    if (end >= 0 && *pos >= (unsigned int)end)
        return 0;
    unsigned int copy = (end < 0) ? *count : (unsigned int)end - *pos;
    if (copy > *count)
        copy = *count;
    if (*kbuf) {
        memset(*kbuf, 0, copy);
        *kbuf = static_cast<char *>(*kbuf) + copy;
    } else {
        if (__clear_user(*ubuf, copy))
            return -EFAULT;
        *ubuf = static_cast<char __user *>(*ubuf) + copy;
    }
    *pos += copy;
    *count -= copy;
    return 0;
}

// A whole transfer between a set and user memory (the ptrace register
// requests): -EIO for a set the view lacks, -EOPNOTSUPP for a missing
// operation, -EFAULT for user memory out of reach.
static inline int copy_regset_to_user(struct task_struct *target, const struct user_regset_view *view,
                                      unsigned int setno, unsigned int offset, unsigned int size,
                                      void __user *data)
{
    if (setno >= view->n)
        return -EIO;
    const struct user_regset *regset = &view->regsets[setno];
    if (!regset->get)
        return -EOPNOTSUPP;
    if (!access_ok(data, size))
        return -EFAULT;
    return regset->get(target, regset, offset, size, nullptr, data);
}

static inline int copy_regset_from_user(struct task_struct *target, const struct user_regset_view *view,
                                        unsigned int setno, unsigned int offset, unsigned int size,
                                        const void __user *data)
{
    if (setno >= view->n)
        return -EIO;
    const struct user_regset *regset = &view->regsets[setno];
    if (!regset->set)
        return -EOPNOTSUPP;
    if (!access_ok(data, size))
        return -EFAULT;
    return regset->set(target, regset, offset, size, nullptr, data);
}
