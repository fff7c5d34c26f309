// The registry of filesystem types: registration in append order, lookup
// by name (with a module request when a type is missing), the list that
// /proc/filesystems shows, and the sysfs system call that numbers the
// types.  file_systems_lock guards the singly linked list; a type whose
// `next` is set (or that is the last one) is registered.
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kmod.h>
#include <tovix/mm.h>
#include <tovix/namei.h>
#include <tovix/proc_fs.h>
#include <tovix/rcupdate.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

namespace {

struct file_system_type *file_systems;
DEFINE_RWLOCK(file_systems_lock);

// The slot that holds (or would hold) the type named by the first `len`
// bytes of `name`; under file_systems_lock.
struct file_system_type **find_filesystem(const char *name, size_t len)
{
    struct file_system_type **p;
    for (p = &file_systems; *p; p = &(*p)->next)
        if (strlen((*p)->name) == len && strncmp((*p)->name, name, len) == 0)
            break;
    return p;
}

// Built-in types have no owner; a module's type pins its module while a
// lookup or a superblock holds it.
bool try_get_owner(struct file_system_type *fs) { return fs->owner == nullptr; }

struct file_system_type *__get_fs_type(const char *name, size_t len)
{
    read_lock(&file_systems_lock);
    struct file_system_type *fs = *find_filesystem(name, len);
    if (fs && !try_get_owner(fs))
        fs = nullptr;
    read_unlock(&file_systems_lock);
    return fs;
}

int fs_index(const char __user *__name)
{
    char *name = strndup_user(__name, PATH_MAX);
    if (IS_ERR(name))
        return static_cast<int>(PTR_ERR(name));

    int err = -EINVAL;
    read_lock(&file_systems_lock);
    int index = 0;
    for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next, index++) {
        if (strcmp(tmp->name, name) == 0) {
            err = index;
            break;
        }
    }
    read_unlock(&file_systems_lock);
    kfree(name);
    return err;
}

int fs_name(unsigned int index, char __user *buf)
{
    struct file_system_type *tmp;
    read_lock(&file_systems_lock);
    for (tmp = file_systems; tmp; tmp = tmp->next, index--)
        if (index == 0 && try_get_owner(tmp))
            break;
    read_unlock(&file_systems_lock);
    if (!tmp)
        return -EINVAL;

    // The type cannot go away while its owner is held.
    int len = static_cast<int>(strlen(tmp->name) + 1);
    int res = copy_to_user(buf, tmp->name, len) ? -EFAULT : 0;
    put_filesystem(tmp);
    return res;
}

int fs_maxindex()
{
    int index = 0;
    read_lock(&file_systems_lock);
    for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next)
        index++;
    read_unlock(&file_systems_lock);
    return index;
}

} // namespace

extern "C" {

void get_filesystem(struct file_system_type *) {}

void put_filesystem(struct file_system_type *) {}

int register_filesystem(struct file_system_type *fs)
{
    BUG_ON(strchr(fs->name, '.'));
    if (fs->next)
        return -EBUSY;
    int res = 0;
    write_lock(&file_systems_lock);
    struct file_system_type **p = find_filesystem(fs->name, strlen(fs->name));
    if (*p)
        res = -EBUSY;
    else
        *p = fs;
    write_unlock(&file_systems_lock);
    return res;
}

int unregister_filesystem(struct file_system_type *fs)
{
    write_lock(&file_systems_lock);
    for (struct file_system_type **tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
        if (fs == *tmp) {
            *tmp = fs->next;
            fs->next = nullptr;
            write_unlock(&file_systems_lock);
            // Lookups that found it under the read lock have finished.
            synchronize_rcu();
            return 0;
        }
    }
    write_unlock(&file_systems_lock);
    return -EINVAL;
}

struct file_system_type *get_fs_type(const char *name)
{
    const char *dot = strchr(name, '.');
    size_t len = dot ? static_cast<size_t>(dot - name) : strlen(name);

    struct file_system_type *fs = __get_fs_type(name, len);
    if (!fs && request_module("fs-%.*s", static_cast<int>(len), name) == 0)
        fs = __get_fs_type(name, len);

    if (dot && fs && !(fs->fs_flags & FST_HAS_SUBTYPE)) {
        put_filesystem(fs);
        fs = nullptr;
    }
    return fs;
}

long sys_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
    switch (option) {
    case 1:
        return fs_index(reinterpret_cast<const char __user *>(arg1));
    case 2:
        return fs_name(static_cast<unsigned int>(arg1), reinterpret_cast<char __user *>(arg2));
    case 3:
        return fs_maxindex();
    default:
        return -EINVAL;
    }
}

int get_filesystem_list(char *buf)
{
    int len = 0;
    read_lock(&file_systems_lock);
    for (struct file_system_type *tmp = file_systems; tmp && len < PAGE_SIZE - 80; tmp = tmp->next) {
        len += sprintf(buf + len, "%s\t%s\n", (tmp->fs_flags & FST_REQUIRES_DEV) ? "" : "nodev", tmp->name);
    }
    read_unlock(&file_systems_lock);
    return len;
}

int filesystems_proc_show(struct seq_file *m, void *)
{
    read_lock(&file_systems_lock);
    for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next) {
        if (!(tmp->fs_flags & FST_REQUIRES_DEV))
            seq_puts(m, "nodev");
        seq_putc(m, '\t');
        seq_puts(m, tmp->name);
        seq_putc(m, '\n');
    }
    read_unlock(&file_systems_lock);
    return 0;
}

} // extern "C"

namespace {

int filesystems_proc_open(struct inode *, struct file *file)
{
    return single_open(file, filesystems_proc_show, nullptr);
}

// Operation tables name only the slots they fill.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct file_operations filesystems_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = filesystems_proc_open,
    .release = single_release,
};
#pragma GCC diagnostic pop

int __init proc_filesystems_init(void)
{
    proc_create("filesystems", 0, nullptr, &filesystems_proc_fops);
    return 0;
}

} // namespace

fs_initcall(proc_filesystems_init);
