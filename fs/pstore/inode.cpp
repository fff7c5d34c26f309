// The "pstore" filesystem: one instance, whose root holds a read-only
// file per record the backend keeps.  Files are made by the read-out
// (platform.cpp) and pinned by their dentry until unlinked, which erases
// the record from the backend.  The list of all record files is guarded by
// a spinlock taken with interrupts saved, so any context may search it.
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/list.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/pagemap.h>
#include <tovix/parser.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/vsprintf.h>

#include "internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
struct kobject *pstore_kobj;
}

namespace {

constexpr unsigned long PSTOREFS_MAGIC = 0x6165676c;
constexpr loff_t PSTORE_MAX_FILESIZE = (1LL << 43) - 1;
constexpr size_t PSTORE_NAMELEN = 64;

struct pstore_private {
    struct list_head list;
    struct pstore_info *psi;
    enum pstore_type_id type;
    u64 id;
    int count;
    ssize_t size;
    char data[];
};

LIST_HEAD(allpstore);
DEFINE_SPINLOCK(allpstore_lock);

struct super_block *pstore_sb;

// ---- function-trace records: 12 bytes each, printed one per line

struct pstore_ftrace_seq_data {
    const void *ptr;
    size_t off;
};

constexpr size_t REC_SIZE = sizeof(struct pstore_ftrace_record);

void *pstore_ftrace_seq_start(struct seq_file *s, loff_t *pos)
{
    auto *ps = static_cast<struct pstore_private *>(s->private_data);
    auto *data = static_cast<struct pstore_ftrace_seq_data *>(kzalloc(sizeof(pstore_ftrace_seq_data), GFP_KERNEL_CTX));
    if (!data)
        return nullptr;
    // A partial record in front is the remainder of a wrapped buffer.
    data->off = (size_t)ps->size % REC_SIZE + (size_t)*pos * REC_SIZE;
    if (data->off + REC_SIZE > (size_t)ps->size) {
        kfree(data);
        return nullptr;
    }
    return data;
}

void pstore_ftrace_seq_stop(struct seq_file *, void *v) { kfree(v); }

void *pstore_ftrace_seq_next(struct seq_file *s, void *v, loff_t *pos)
{
    auto *ps = static_cast<struct pstore_private *>(s->private_data);
    auto *data = static_cast<struct pstore_ftrace_seq_data *>(v);
    data->off += REC_SIZE;
    if (data->off + REC_SIZE > (size_t)ps->size)
        return nullptr;
    (*pos)++;
    return data;
}

int pstore_ftrace_seq_show(struct seq_file *s, void *v)
{
    auto *ps = static_cast<struct pstore_private *>(s->private_data);
    auto *data = static_cast<struct pstore_ftrace_seq_data *>(v);
    struct pstore_ftrace_record rec;
    memcpy(&rec, ps->data + data->off, sizeof(rec));
    seq_printf(s, "%d %08lx  %08lx  %pf <- %pF\n", (int)rec.cpu, (unsigned long)rec.ip,
               (unsigned long)rec.parent_ip, (void *)(unsigned long)rec.ip, (void *)(unsigned long)rec.parent_ip);
    return 0;
}

const struct seq_operations pstore_ftrace_seq_ops = {
    .start = pstore_ftrace_seq_start,
    .stop = pstore_ftrace_seq_stop,
    .next = pstore_ftrace_seq_next,
    .show = pstore_ftrace_seq_show,
};

ssize_t pstore_file_read(struct file *file, char *userbuf, size_t count, loff_t *ppos)
{
    auto *sf = static_cast<struct seq_file *>(file->private_data);
    auto *ps = static_cast<struct pstore_private *>(sf->private_data);
    if (ps->type == PSTORE_TYPE_FTRACE)
        return seq_read(file, userbuf, count, ppos);
    return simple_read_from_buffer(userbuf, count, ppos, ps->data, (size_t)ps->size);
}

// Every file gets a sequence file, so that read and seek find the record
// in one place; only function-trace records print through it.
int pstore_file_open(struct inode *inode, struct file *file)
{
    auto *ps = static_cast<struct pstore_private *>(inode->i_private);
    const struct seq_operations *sops = ps->type == PSTORE_TYPE_FTRACE ? &pstore_ftrace_seq_ops : nullptr;
    int err = seq_open(file, sops);
    if (err < 0)
        return err;
    static_cast<struct seq_file *>(file->private_data)->private_data = ps;
    return 0;
}

loff_t pstore_file_llseek(struct file *file, loff_t off, int whence)
{
    auto *sf = static_cast<struct seq_file *>(file->private_data);
    auto *ps = static_cast<struct pstore_private *>(sf->private_data);
    if (ps->type == PSTORE_TYPE_FTRACE)
        return seq_lseek(file, off, whence);
    return default_llseek(file, off, whence);
}

const struct file_operations pstore_file_operations = {
    .llseek = pstore_file_llseek,
    .read = pstore_file_read,
    .open = pstore_file_open,
    .release = seq_release,
};

// Removing a file erases its record; a backend that cannot erase keeps
// its files.
int pstore_unlink(struct inode *dir, struct dentry *dentry)
{
    auto *p = static_cast<struct pstore_private *>(dentry->d_inode->i_private);
    if (!p->psi->erase)
        return -EPERM;
    p->psi->erase(p->type, p->id, p->count, dentry->d_inode->i_ctime, p->psi);
    return simple_unlink(dir, dentry);
}

void pstore_evict_inode(struct inode *inode)
{
    auto *p = static_cast<struct pstore_private *>(inode->i_private);
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    if (p) {
        unsigned long flags;
        spin_lock_irqsave(&allpstore_lock, flags);
        list_del(&p->list);
        spin_unlock_irqrestore(&allpstore_lock, flags);
        kfree(p);
    }
}

const struct inode_operations pstore_dir_inode_operations = {
    .lookup = simple_lookup,
    .unlink = pstore_unlink,
};

struct inode *pstore_get_inode(struct super_block *sb)
{
    struct inode *inode = new_inode(sb);
    if (inode) {
        inode->i_ino = get_next_ino();
        inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    }
    return inode;
}

enum { Opt_kmsg_bytes, Opt_err };

const struct match_token tokens[] = {
    {Opt_kmsg_bytes, "kmsg_bytes=%u"},
    {Opt_err, nullptr},
};

// Unknown options and bad values are ignored.
void parse_options(char *options)
{
    if (!options)
        return;
    char *p;
    while ((p = strsep(&options, ",")) != nullptr) {
        if (!*p)
            continue;
        substring_t args[MAX_OPT_ARGS];
        int option;
        if (match_token(p, tokens, args) == Opt_kmsg_bytes && !match_int(&args[0], &option))
            pstore_set_kmsg_bytes(option);
    }
}

int pstore_remount(struct super_block *, int *, char *data)
{
    parse_options(data);
    return 0;
}

const struct super_operations pstore_ops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = pstore_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = pstore_remount,
    .show_options = generic_show_options,
};

int pstore_fill_super(struct super_block *sb, void *data, int)
{
    save_mount_options(sb, static_cast<char *>(data));
    pstore_sb = sb;
    sb->s_maxbytes = PSTORE_MAX_FILESIZE;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = PSTOREFS_MAGIC;
    sb->s_op = &pstore_ops;
    sb->s_time_gran = 1;

    parse_options(static_cast<char *>(data));

    struct inode *inode = pstore_get_inode(sb);
    if (inode) {
        inode->i_mode = S_IFDIR | 0755;
        inode->i_op = &pstore_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        inc_nlink(inode);
    }
    sb->s_root = d_make_root(inode);
    if (!sb->s_root)
        return -ENOMEM;
    pstore_get_records(0);
    return 0;
}

struct dentry *pstore_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    return mount_single(fs_type, flags, data, pstore_fill_super);
}

void pstore_kill_sb(struct super_block *sb)
{
    kill_litter_super(sb);
    pstore_sb = nullptr;
}

struct file_system_type pstore_fs_type = {
    .name = "pstore",
    .mount = pstore_mount,
    .kill_sb = pstore_kill_sb,
};

void record_name(char *name, enum pstore_type_id type, const char *psname, u64 id, bool compressed)
{
    const long long sid = (long long)id;
    switch (type) {
    case PSTORE_TYPE_DMESG:
        snprintf(name, PSTORE_NAMELEN, "dmesg-%s-%lld%s", psname, sid, compressed ? ".enc.z" : "");
        break;
    case PSTORE_TYPE_MCE: snprintf(name, PSTORE_NAMELEN, "mce-%s-%lld", psname, sid); break;
    case PSTORE_TYPE_CONSOLE: snprintf(name, PSTORE_NAMELEN, "console-%s", psname); break;
    case PSTORE_TYPE_FTRACE: snprintf(name, PSTORE_NAMELEN, "ftrace-%s", psname); break;
    case PSTORE_TYPE_PPC_RTAS: snprintf(name, PSTORE_NAMELEN, "rtas-%s-%lld", psname, sid); break;
    case PSTORE_TYPE_PPC_OF: snprintf(name, PSTORE_NAMELEN, "powerpc-ofw-%s-%lld", psname, sid); break;
    case PSTORE_TYPE_PPC_COMMON: snprintf(name, PSTORE_NAMELEN, "powerpc-common-%s-%lld", psname, sid); break;
    case PSTORE_TYPE_UNKNOWN: snprintf(name, PSTORE_NAMELEN, "unknown-%s-%lld", psname, sid); break;
    default: snprintf(name, PSTORE_NAMELEN, "type%d-%s-%lld", (int)type, psname, sid); break;
    }
}

int __init init_pstore_fs(void)
{
    pstore_kobj = kobject_create_and_add("pstore", fs_kobj);
    if (!pstore_kobj)
        return -ENOMEM;
    int err = register_filesystem(&pstore_fs_type);
    if (err < 0) {
        kobject_put(pstore_kobj);
        pstore_kobj = nullptr;
    }
    return err;
}

} // namespace

extern "C" {

bool pstore_is_mounted(void) { return pstore_sb != nullptr; }

int pstore_mkfile(enum pstore_type_id type, const char *psname, u64 id, int count, const char *data,
                  bool compressed, size_t size, struct timespec time, struct pstore_info *psi)
{
    struct super_block *sb = pstore_sb;
    if (!sb)
        return -ENODEV;

    unsigned long flags;
    spin_lock_irqsave(&allpstore_lock, flags);
    bool known = false;
    struct pstore_private *pos;
    list_for_each_entry(pos, &allpstore, list) {
        if (pos->type == type && pos->id == id && pos->psi == psi) {
            known = true;
            break;
        }
    }
    spin_unlock_irqrestore(&allpstore_lock, flags);
    if (known)
        return -EEXIST;

    struct inode *inode = pstore_get_inode(sb);
    if (!inode)
        return -ENOMEM;
    inode->i_mode = S_IFREG | 0444;
    inode->i_fop = &pstore_file_operations;
    auto *priv = static_cast<struct pstore_private *>(kmalloc(sizeof(struct pstore_private) + size, GFP_KERNEL_CTX));
    if (!priv) {
        iput(inode);
        return -ENOMEM;
    }
    INIT_LIST_HEAD(&priv->list);
    priv->type = type;
    priv->id = id;
    priv->count = count;
    priv->psi = psi;
    priv->size = 0;

    char name[PSTORE_NAMELEN];
    record_name(name, type, psname, id, compressed);

    struct dentry *root = sb->s_root;
    mutex_lock(&root->d_inode->i_mutex);
    struct dentry *dentry = d_alloc_name(root, name);
    if (!dentry) {
        mutex_unlock(&root->d_inode->i_mutex);
        kfree(priv);
        iput(inode);
        return -ENOMEM;
    }
    memcpy(priv->data, data, size);
    priv->size = (ssize_t)size;
    inode->i_size = (loff_t)size;
    inode->i_private = priv;
    if (time.tv_sec)
        inode->i_mtime = inode->i_ctime = time;
    d_instantiate(dentry, inode);
    d_rehash(dentry);
    // The name is the file's only record until it is unlinked.
    d_pin_name(dentry);
    dput(dentry);
    spin_lock_irqsave(&allpstore_lock, flags);
    list_add(&priv->list, &allpstore);
    spin_unlock_irqrestore(&allpstore_lock, flags);
    mutex_unlock(&root->d_inode->i_mutex);
    return 0;
}

} // extern "C"

fs_initcall(init_pstore_fs);
