// /proc/mtrr: the variable ranges as text, and their changes by text lines
// or ioctls.  Ranges added with the "file" commands are counted per open
// file and deleted when that file closes, so a program that dies leaves
// none behind.  Every change goes through mtrr_add_page and mtrr_del_page.
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/mtrr.h>

#include "mtrr_internal.h"

namespace {

constexpr size_t LINE_SIZE = 80;

// The file's own use counts, allocated on its first "file" add.
unsigned int *&file_counts(struct file *file)
{
    auto *seq = static_cast<seq_file *>(file->private_data);
    return reinterpret_cast<unsigned int *&>(seq->private_data);
}

int mtrr_file_add(unsigned long base, unsigned long size, unsigned int type, bool page, struct file *file)
{
    if (!page) {
        if ((base | size) & 0xFFF)
            return -EINVAL;
        base >>= 12;
        size >>= 12;
    }
    unsigned int *&fcount = file_counts(file);
    if (!fcount) {
        fcount = static_cast<unsigned int *>(kzalloc(num_var_ranges * sizeof(unsigned int), GFP_KERNEL_CTX));
        if (!fcount)
            return -ENOMEM;
    }
    int reg = mtrr_add_page(base, size, type, true);
    if (reg >= 0)
        ++fcount[reg];
    return reg;
}

int mtrr_file_del(unsigned long base, unsigned long size, bool page, struct file *file)
{
    if (!page) {
        if ((base | size) & 0xFFF)
            return -EINVAL;
        base >>= 12;
        size >>= 12;
    }
    int reg = mtrr_del_page(-1, base, size);
    if (reg < 0)
        return reg;
    unsigned int *fcount = file_counts(file);
    if (fcount) {
        if (fcount[reg] < 1)
            return -EINVAL;
        --fcount[reg];
    }
    return reg;
}

ssize_t mtrr_write(struct file *, const char __user *buf, size_t len, loff_t *)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!len)
        return -EINVAL;
    // The final byte (normally the newline) is never taken.
    size_t n = len - 1;
    if (n > LINE_SIZE - 1)
        n = LINE_SIZE - 1;
    char line[LINE_SIZE];
    memset(line, 0, sizeof(line));
    if (n && copy_from_user(line, buf, n))
        return -EFAULT;
    line[n] = '\0';
    size_t l = strlen(line);
    if (l && line[l - 1] == '\n')
        line[l - 1] = '\0';

    if (!strncmp(line, "disable=", 8)) {
        long reg = (long)simple_strtoull(line + 8, nullptr, 0);
        int err = mtrr_del_page((int)reg, 0, 0);
        return err < 0 ? err : (ssize_t)len;
    }
    if (strncmp(line, "base=", 5))
        return -EINVAL;
    char *ptr;
    unsigned long long base = simple_strtoull(line + 5, &ptr, 0);
    ptr = skip_spaces(ptr);
    if (strncmp(ptr, "size=", 5))
        return -EINVAL;
    unsigned long long size = simple_strtoull(ptr + 5, &ptr, 0);
    if ((base & 0xFFF) || (size & 0xFFF))
        return -EINVAL;
    ptr = skip_spaces(ptr);
    if (strncmp(ptr, "type=", 5))
        return -EINVAL;
    ptr = skip_spaces(ptr + 5);
    // Trailing blanks are allowed after the type name.
    size_t tl = strlen(ptr);
    while (tl && (ptr[tl - 1] == ' ' || ptr[tl - 1] == '\t'))
        ptr[--tl] = '\0';
    for (int i = 0; i < (int)MTRR_NUM_TYPES; i++) {
        if (strcmp(ptr, mtrr_strings[i]))
            continue;
        // A page number that does not fit an unsigned long must not be cut
        // to a smaller one: that would add a range at a wrapped address.
        unsigned long long bpages = base >> 12, spages = size >> 12;
        if (bpages != (unsigned long)bpages || spages != (unsigned long)spages)
            return -EINVAL;
        int err = mtrr_add_page((unsigned long)bpages, (unsigned long)spages, (unsigned)i, true);
        return err < 0 ? err : (ssize_t)len;
    }
    return -EINVAL;
}

long mtrr_ioctl(struct file *file, unsigned int cmd, unsigned long __arg)
{
    void __user *arg = reinterpret_cast<void __user *>(__arg);
    mtrr_sentry sentry;
    mtrr_gentry gentry;
    switch (cmd) {
    case MTRRIOC_ADD_ENTRY:
    case MTRRIOC_SET_ENTRY:
    case MTRRIOC_DEL_ENTRY:
    case MTRRIOC_KILL_ENTRY:
    case MTRRIOC_ADD_PAGE_ENTRY:
    case MTRRIOC_SET_PAGE_ENTRY:
    case MTRRIOC_DEL_PAGE_ENTRY:
    case MTRRIOC_KILL_PAGE_ENTRY:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (copy_from_user(&sentry, arg, sizeof(sentry)))
            return -EFAULT;
        break;
    case MTRRIOC_GET_ENTRY:
    case MTRRIOC_GET_PAGE_ENTRY:
        if (copy_from_user(&gentry, arg, sizeof(gentry)))
            return -EFAULT;
        break;
    default:
        return -ENOTTY;
    }

    int err;
    switch (cmd) {
    case MTRRIOC_ADD_ENTRY:
        err = mtrr_file_add(sentry.base, sentry.size, sentry.type, false, file);
        break;
    case MTRRIOC_SET_ENTRY:
        err = mtrr_add(sentry.base, sentry.size, sentry.type, false);
        break;
    case MTRRIOC_DEL_ENTRY:
        err = mtrr_file_del(sentry.base, sentry.size, false, file);
        break;
    case MTRRIOC_KILL_ENTRY:
        err = mtrr_del(-1, sentry.base, sentry.size);
        break;
    case MTRRIOC_ADD_PAGE_ENTRY:
        err = mtrr_file_add(sentry.base, sentry.size, sentry.type, true, file);
        break;
    case MTRRIOC_SET_PAGE_ENTRY:
        err = mtrr_add_page(sentry.base, sentry.size, sentry.type, false);
        break;
    case MTRRIOC_DEL_PAGE_ENTRY:
        err = mtrr_file_del(sentry.base, sentry.size, true, file);
        break;
    case MTRRIOC_KILL_PAGE_ENTRY:
        err = mtrr_del_page(-1, sentry.base, sentry.size);
        break;
    default: { // the two gets
        if (gentry.regnum >= num_var_ranges)
            return -EINVAL;
        unsigned long base, size;
        mtrr_type type;
        mtrr_if->get(gentry.regnum, &base, &size, &type);
        if (cmd == MTRRIOC_GET_ENTRY) {
            // Byte values must fit the record's 32-bit fields.
            if ((u64)base + size - 1 >= (1ull << 20) || size >= (1ul << 20)) {
                gentry.base = gentry.size = gentry.type = 0;
            } else {
                gentry.base = (u32)(base << 12);
                gentry.size = (u32)(size << 12);
                gentry.type = type;
            }
        } else {
            gentry.base = (u32)base;
            gentry.size = (u32)size;
            gentry.type = type;
        }
        if (copy_to_user(arg, &gentry, sizeof(gentry)))
            return -EFAULT;
        return 0;
    }
    }
    return err;
}

int mtrr_seq_show(struct seq_file *seq, void *)
{
    for (unsigned i = 0; i < num_var_ranges; i++) {
        unsigned long base, size;
        mtrr_type type;
        mtrr_if->get(i, &base, &size, &type);
        if (!size) {
            mtrr_usage_table[i] = 0;
            continue;
        }
        char factor = 'K';
        unsigned long shown = size * 4;
        if (size >= 256) {
            factor = 'M';
            shown = size >> 8;
        }
        seq_printf(seq, "reg%02i: base=0x%06lx000 (%5luMB), size=%5lu%cB, count=%d: %s\n", (int)i, base,
                   base >> 8, shown, factor, (int)mtrr_usage_table[i], mtrr_attrib_to_str(type));
    }
    return 0;
}

int mtrr_open(struct inode *inode, struct file *file)
{
    (void)inode;
    if (!mtrr_if)
        return -EIO;
    if (!mtrr_if->get)
        return -ENXIO;
    return single_open(file, mtrr_seq_show, nullptr);
}

int mtrr_close(struct inode *ino, struct file *file)
{
    unsigned int *fcount = file_counts(file);
    if (fcount) {
        for (unsigned i = 0; i < num_var_ranges; i++)
            for (unsigned c = fcount[i]; c; c--)
                mtrr_del((int)i, 0, 0);
        kfree(fcount);
        file_counts(file) = nullptr;
    }
    return single_release(ino, file);
}

constexpr struct file_operations make_mtrr_fops()
{
    struct file_operations f = {};
    f.open = mtrr_open;
    f.read = seq_read;
    f.llseek = seq_lseek;
    f.write = mtrr_write;
    f.unlocked_ioctl = mtrr_ioctl;
    f.compat_ioctl = mtrr_ioctl;
    f.release = mtrr_close;
    return f;
}
constinit const struct file_operations mtrr_fops = make_mtrr_fops();

int mtrr_if_init(void)
{
    if (!boot_cpu_has(X86_FEATURE_MTRR) && !boot_cpu_has(X86_FEATURE_K6_MTRR) &&
        !boot_cpu_has(X86_FEATURE_CYRIX_ARR) && !boot_cpu_has(X86_FEATURE_CENTAUR_MCR))
        return -ENODEV;
    proc_create("mtrr", 0644, nullptr, &mtrr_fops);
    return 0;
}

} // namespace

arch_initcall(mtrr_if_init);
