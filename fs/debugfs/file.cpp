// debugfs, the ready-made files: a number shown and set through the
// simple-attribute helpers, a boolean, a blob, a register set and an
// array of u32.  Each keeps a pointer to the creator's variable as its
// inode's private data.
#include <tovix/debugfs.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kernel.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// One set of operations per (get, set, format); a missing step makes the
// read-only or write-only variant.
template <int (*Get)(void *, u64 *), int (*Set)(void *, u64), const char *const *Fmt>
int attr_open(struct inode *inode, struct file *file)
{
    return simple_attr_open(inode, file, Get, Set, *Fmt);
}

template <int (*Get)(void *, u64 *), int (*Set)(void *, u64), const char *const *Fmt>
constexpr struct file_operations attr_fops = {
    .llseek = generic_file_llseek,
    .read = simple_attr_read,
    .write = simple_attr_write,
    .open = attr_open<Get, Set, Fmt>,
    .release = simple_attr_release,
};

template <typename T> int get_value(void *data, u64 *val)
{
    *val = *static_cast<T *>(data);
    return 0;
}

template <typename T> int set_value(void *data, u64 val)
{
    *static_cast<T *>(data) = static_cast<T>(val);
    return 0;
}

int get_atomic(void *data, u64 *val)
{
    *val = static_cast<u64>(static_cast<s64>(atomic_read(static_cast<atomic_t *>(data))));
    return 0;
}

int set_atomic(void *data, u64 val)
{
    atomic_set(static_cast<atomic_t *>(data), static_cast<int>(val));
    return 0;
}

constexpr const char *fmt_dec = "%llu\n";
constexpr const char *fmt_sdec = "%lld\n";
constexpr const char *fmt_x8 = "0x%02llx\n";
constexpr const char *fmt_x16 = "0x%04llx\n";
constexpr const char *fmt_x32 = "0x%08llx\n";
constexpr const char *fmt_x64 = "0x%016llx\n";

// The variant the mode asks for: no write bit, read-only; else no read
// bit, write-only; else both.
template <int (*Get)(void *, u64 *), int (*Set)(void *, u64), const char *const *Fmt>
const struct file_operations *choose(umode_t mode)
{
    if (!(mode & S_IWUGO))
        return &attr_fops<Get, nullptr, Fmt>;
    if (!(mode & S_IRUGO))
        return &attr_fops<nullptr, Set, Fmt>;
    return &attr_fops<Get, Set, Fmt>;
}

template <typename T, const char *const *Fmt>
struct dentry *create_value(const char *name, umode_t mode, struct dentry *parent, T *value)
{
    return debugfs_create_file(name, mode, parent, value, choose<get_value<T>, set_value<T>, Fmt>(mode));
}

// ---- booleans

ssize_t read_file_bool(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    char buf[3];
    u32 *val = static_cast<u32 *>(file->private_data);

    buf[0] = READ_ONCE(*val) ? 'Y' : 'N';
    buf[1] = '\n';
    buf[2] = 0;
    return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

ssize_t write_file_bool(struct file *file, const char *user_buf, size_t count, loff_t *)
{
    char buf[32];
    size_t buf_size = count < sizeof(buf) - 1 ? count : sizeof(buf) - 1;
    u32 *val = static_cast<u32 *>(file->private_data);
    bool bv;

    if (copy_from_user(buf, user_buf, buf_size))
        return -EFAULT;
    buf[buf_size] = '\0';
    if (strtobool(buf, &bv) == 0)
        WRITE_ONCE(*val, bv ? 1u : 0u);
    // Text it does not understand is taken all the same.
    return count;
}

const struct file_operations fops_bool = {
    .llseek = default_llseek,
    .read = read_file_bool,
    .write = write_file_bool,
    .open = simple_open,
};

// ---- blobs

ssize_t read_file_blob(struct file *file, char *user_buf, size_t count, loff_t *ppos)
{
    struct debugfs_blob_wrapper *blob = static_cast<struct debugfs_blob_wrapper *>(file->private_data);
    return simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
}

const struct file_operations fops_blob = {
    .llseek = default_llseek,
    .read = read_file_blob,
    .open = simple_open,
};

// ---- register sets

int regset32_show(struct seq_file *s, void *)
{
    struct debugfs_regset32 *regset = static_cast<struct debugfs_regset32 *>(s->private_data);
    debugfs_print_regs32(s, regset->regs, regset->nregs, regset->base, "");
    return 0;
}

int regset32_open(struct inode *inode, struct file *file) { return single_open(file, regset32_show, inode->i_private); }

const struct file_operations fops_regset32 = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = regset32_open,
    .release = single_release,
};

// ---- u32 arrays

struct array_data {
    u32 *array;
    u32 elements;
};

// Ten digits and a separator per number, and the terminator.
size_t format_array(char *buf, size_t bufsize, const u32 *array, u32 array_size)
{
    size_t ret = 0;
    for (u32 i = 0; i < array_size; i++) {
        char term = (i == array_size - 1) ? '\n' : ' ';
        ret += scnprintf(buf + ret, bufsize - ret, "%u%c", array[i], term);
    }
    buf[ret] = '\0';
    return ret;
}

int u32_array_open(struct inode *inode, struct file *file)
{
    struct array_data *data = static_cast<struct array_data *>(inode->i_private);
    size_t size = static_cast<size_t>(data->elements) * 11 + 1;
    char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL_CTX));
    if (!buf)
        return -ENOMEM;
    format_array(buf, size, data->array, data->elements);
    file->private_data = buf;
    return nonseekable_open(inode, file);
}

ssize_t u32_array_read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
    const char *text = static_cast<const char *>(file->private_data);
    return simple_read_from_buffer(buf, len, ppos, text, strlen(text));
}

int u32_array_release(struct inode *, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

const struct file_operations u32_array_fops = {
    .llseek = no_llseek,
    .read = u32_array_read,
    .open = u32_array_open,
    .release = u32_array_release,
};

} // namespace

extern "C" {

struct dentry *debugfs_create_u8(const char *name, umode_t mode, struct dentry *parent, u8 *value)
{
    return create_value<u8, &fmt_dec>(name, mode, parent, value);
}

struct dentry *debugfs_create_u16(const char *name, umode_t mode, struct dentry *parent, u16 *value)
{
    return create_value<u16, &fmt_dec>(name, mode, parent, value);
}

struct dentry *debugfs_create_u32(const char *name, umode_t mode, struct dentry *parent, u32 *value)
{
    return create_value<u32, &fmt_dec>(name, mode, parent, value);
}

struct dentry *debugfs_create_u64(const char *name, umode_t mode, struct dentry *parent, u64 *value)
{
    return create_value<u64, &fmt_dec>(name, mode, parent, value);
}

struct dentry *debugfs_create_x8(const char *name, umode_t mode, struct dentry *parent, u8 *value)
{
    return create_value<u8, &fmt_x8>(name, mode, parent, value);
}

struct dentry *debugfs_create_x16(const char *name, umode_t mode, struct dentry *parent, u16 *value)
{
    return create_value<u16, &fmt_x16>(name, mode, parent, value);
}

struct dentry *debugfs_create_x32(const char *name, umode_t mode, struct dentry *parent, u32 *value)
{
    return create_value<u32, &fmt_x32>(name, mode, parent, value);
}

// Read-write whatever the mode says.
struct dentry *debugfs_create_x64(const char *name, umode_t mode, struct dentry *parent, u64 *value)
{
    return debugfs_create_file(name, mode, parent, value, &attr_fops<get_value<u64>, set_value<u64>, &fmt_x64>);
}

struct dentry *debugfs_create_size_t(const char *name, umode_t mode, struct dentry *parent, size_t *value)
{
    return debugfs_create_file(name, mode, parent, value,
                               &attr_fops<get_value<size_t>, set_value<size_t>, &fmt_dec>);
}

struct dentry *debugfs_create_atomic_t(const char *name, umode_t mode, struct dentry *parent, atomic_t *value)
{
    return debugfs_create_file(name, mode, parent, value, choose<get_atomic, set_atomic, &fmt_sdec>(mode));
}

struct dentry *debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent, u32 *value)
{
    return debugfs_create_file(name, mode, parent, value, &fops_bool);
}

struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
                                   struct debugfs_blob_wrapper *blob)
{
    return debugfs_create_file(name, mode, parent, blob, &fops_blob);
}

struct dentry *debugfs_create_regset32(const char *name, umode_t mode, struct dentry *parent,
                                       struct debugfs_regset32 *regset)
{
    return debugfs_create_file(name, mode, parent, regset, &fops_regset32);
}

// The record is never freed: the file may outlive any caller's scope.
struct dentry *debugfs_create_u32_array(const char *name, umode_t mode, struct dentry *parent, u32 *array,
                                        u32 elements)
{
    struct array_data *data = static_cast<struct array_data *>(kmalloc(sizeof(*data), GFP_KERNEL_CTX));
    if (!data)
        return nullptr;
    data->array = array;
    data->elements = elements;
    return debugfs_create_file(name, mode, parent, data, &u32_array_fops);
}

int debugfs_print_regs32(struct seq_file *s, const struct debugfs_reg32 *regs, int nregs, void *base,
                         const char *prefix)
{
    int ret = 0;
    for (int i = 0; i < nregs; i++, regs++) {
        if (prefix)
            ret += seq_printf(s, "%s", prefix);
        ret += seq_printf(s, "%s = 0x%08x\n", regs->name,
                          *reinterpret_cast<const volatile u32 *>(static_cast<char *>(base) + regs->offset));
    }
    return ret;
}

} // extern "C"
