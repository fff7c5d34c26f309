// debugfs: one in-memory filesystem where kernel code publishes debugging
// files with a call or two.  It is mounted internally on the first
// creation and stays so while any file exists, so files may be made long
// before user space mounts it (at /sys/kernel/debug); every user mount
// shows that same instance.
//
// Every creation call returns the new dentry or null on any failure (an
// existing name, no memory); callers that do not care may ignore it, and
// debugfs_remove(null) does nothing.  Value files keep a pointer to the
// caller's variable: remove the file before the variable goes.
#pragma once

#include <tovix/atomic.h>
#include <tovix/types.h>

struct dentry;
struct file_operations;
struct seq_file;

struct debugfs_blob_wrapper {
    void *data;
    unsigned long size;
};

struct debugfs_reg32 {
    const char *name;
    unsigned long offset; // bytes from the set's base
};

struct debugfs_regset32 {
    const struct debugfs_reg32 *regs;
    int nregs;
    void *base; // memory-mapped registers
};

// The magic number statfs reports.
constexpr unsigned long DEBUGFS_MAGIC = 0x64626720;

extern "C" {

struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
                                   const struct file_operations *fops);
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent);
struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target);
void debugfs_remove(struct dentry *dentry);
void debugfs_remove_recursive(struct dentry *dentry);
struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry, struct dentry *new_dir,
                              const char *new_name);
bool debugfs_initialized(void);

// Value files: decimal ("%llu\n") for u*, size_t, hexadecimal padded to
// the width for x*, signed decimal for the atomic counter.  A mode without
// write bits gives a file whose writes fail with -EACCES, one without read
// bits a file whose reads do; a write stores the number cut to the width.
struct dentry *debugfs_create_u8(const char *name, umode_t mode, struct dentry *parent, u8 *value);
struct dentry *debugfs_create_u16(const char *name, umode_t mode, struct dentry *parent, u16 *value);
struct dentry *debugfs_create_u32(const char *name, umode_t mode, struct dentry *parent, u32 *value);
struct dentry *debugfs_create_u64(const char *name, umode_t mode, struct dentry *parent, u64 *value);
struct dentry *debugfs_create_x8(const char *name, umode_t mode, struct dentry *parent, u8 *value);
struct dentry *debugfs_create_x16(const char *name, umode_t mode, struct dentry *parent, u16 *value);
struct dentry *debugfs_create_x32(const char *name, umode_t mode, struct dentry *parent, u32 *value);
struct dentry *debugfs_create_x64(const char *name, umode_t mode, struct dentry *parent, u64 *value);
struct dentry *debugfs_create_size_t(const char *name, umode_t mode, struct dentry *parent, size_t *value);
struct dentry *debugfs_create_atomic_t(const char *name, umode_t mode, struct dentry *parent, atomic_t *value);
// "Y\n" or "N\n"; a write starting with y, Y, 1 / n, N, 0 sets 1 / 0,
// anything else is taken (the whole count) and changes nothing.
struct dentry *debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent, u32 *value);
// The blob's bytes, read-only.
struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
                                   struct debugfs_blob_wrapper *blob);
// "NAME = 0x%08x\n" per register, read at open time.
struct dentry *debugfs_create_regset32(const char *name, umode_t mode, struct dentry *parent,
                                       struct debugfs_regset32 *regset);
// The elements in decimal, blank-separated, a line end after the last;
// the text is made at open.
struct dentry *debugfs_create_u32_array(const char *name, umode_t mode, struct dentry *parent, u32 *array,
                                        u32 elements);
// Prints "PREFIX NAME = 0x%08x\n" for each register into a caller's own
// sequence file; the sum of what was printed.
int debugfs_print_regs32(struct seq_file *s, const struct debugfs_reg32 *regs, int nregs, void *base,
                         const char *prefix);

} // extern "C"
