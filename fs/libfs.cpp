// Ready-made operations for filesystems whose whole state lives in the
// dentry and page caches: directory reading over the dentry tree with a
// cursor, namespace operations that only adjust link counts and times,
// page-cache hooks without a backing store, superblocks built from a
// static table, pseudo mounts, pinned internal mounts, and the small
// control-file helpers (buffers at a position, transaction files,
// numeric attribute files).
//
// A directory's children are walked under its d_lock, each child tested
// under its own; the lock is dropped while an entry goes to the reader,
// and the cursor dentry (a negative child named ".") keeps the place.
#include <tovix/backing-dev.h>
#include <tovix/export.h>
#include <tovix/buffer_head.h>
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/highmem.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/writeback.h>

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"


namespace {

// The longest name of one component.
constexpr unsigned int NAME_MAX_LEN = 255;
// The largest file the page cache can index here (2^43 - 1 bytes).
constexpr loff_t MAX_LFS_FILESIZE = 0x7ffffffffffLL;

// Zeroes [start1, end1) and [start2, end2) of a page.
void zero_user_segments(struct page *page, unsigned start1, unsigned end1, unsigned start2, unsigned end2)
{
    char *kaddr = static_cast<char *>(kmap_atomic(page));
    if (end1 > start1)
        memset(kaddr + start1, 0, end1 - start1);
    if (end2 > start2)
        memset(kaddr + start2, 0, end2 - start2);
    kunmap_atomic(kaddr);
}

void zero_user(struct page *page, unsigned start, unsigned size) { zero_user_segments(page, start, start + size, 0, 0); }

template <typename To, typename From> To *err_cast(From *p) { return static_cast<To *>(static_cast<void *>(p)); }

inline bool simple_positive(struct dentry *dentry) { return dentry->d_inode && !d_unhashed(dentry); }

unsigned char dt_type(struct inode *inode) { return (inode->i_mode >> 12) & 15; }

struct timespec now_time() { return current_kernel_time(); }

// The longest name of one component.
constexpr unsigned int NAME_MAX_LEN_LEN = 255;

// Binds a fresh dentry to its inode (or to none) and makes it findable.
void bind_and_hash(struct dentry *dentry, struct inode *inode)
{
    if (inode)
        d_instantiate(dentry, inode);
    d_rehash(dentry);
}

// "." and ".." of a directory being read, for positions 0 and 1.
bool dir_emit_dots(struct file *file, struct dir_context *ctx)
{
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file->f_path.dentry->d_inode->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        struct dentry *dentry = file->f_path.dentry;
        spin_lock(&dentry->d_lock);
        unsigned long ino = dentry->d_parent->d_inode->i_ino;
        spin_unlock(&dentry->d_lock);
        if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

// The transaction page is installed under this lock, so two first writes
// on one file cannot both succeed.
DEFINE_SPINLOCK(simple_transaction_lock);

// Internal mounts made by simple_pin_fs.
DEFINE_SPINLOCK(pin_fs_lock);

int anon_set_page_dirty(struct page *) { return 0; }

// The state of an open attribute file.
struct simple_attr {
    int (*get)(void *, u64 *);
    int (*set)(void *, u64);
    char get_buf[24]; // the text a read at position 0 made
    char set_buf[24];
    void *data;
    const char *fmt;
    struct mutex mutex;
};

const struct address_space_operations anon_aops = {
    .set_page_dirty = anon_set_page_dirty,
};

} // namespace

extern "C" {

// ---------------------------------------------------------------- directories

int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    buf->f_type = static_cast<long>(dentry->d_sb->s_magic);
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = NAME_MAX_LEN;
    return 0;
}

int always_delete_dentry(const struct dentry *) { return 1; }

const struct dentry_operations simple_dentry_operations = {
    .d_delete = always_delete_dentry,
};

struct dentry *simple_lookup(struct inode *, struct dentry *dentry, unsigned int)
{
    if (dentry->d_name.len > NAME_MAX_LEN)
        return static_cast<struct dentry *>(ERR_PTR(-ENAMETOOLONG));
    if (!dentry->d_sb->s_d_op)
        d_set_d_op(dentry, &simple_dentry_operations);
    bind_and_hash(dentry, nullptr);
    return nullptr;
}

int dcache_dir_open(struct inode *, struct file *file)
{
    static struct qstr cursor_name = QSTR_INIT(".", 1);
    file->private_data = d_alloc(file->f_path.dentry, &cursor_name);
    return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *, struct file *file)
{
    dput(static_cast<struct dentry *>(file->private_data));
    return 0;
}

loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
    struct dentry *dentry = file->f_path.dentry;
    mutex_lock(&dentry->d_inode->i_mutex);
    switch (whence) {
    case 1:
        offset += file->f_pos;
        [[fallthrough]];
    case 0:
        if (offset >= 0)
            break;
        [[fallthrough]];
    default:
        mutex_unlock(&dentry->d_inode->i_mutex);
        return -EINVAL;
    }
    if (offset != file->f_pos) {
        file->f_pos = offset;
        if (file->f_pos >= 2) {
            struct dentry *cursor = static_cast<struct dentry *>(file->private_data);
            struct list_head *p;
            loff_t n = file->f_pos - 2;

            spin_lock(&dentry->d_lock);
            // The cursor goes before the n-th positive child (0-based).
            list_del(&cursor->d_u.d_child);
            p = dentry->d_subdirs.next;
            while (n && p != &dentry->d_subdirs) {
                struct dentry *next = list_entry(p, struct dentry, d_u.d_child);
                spin_lock(&next->d_lock);
                if (simple_positive(next))
                    n--;
                spin_unlock(&next->d_lock);
                p = p->next;
            }
            list_add_tail(&cursor->d_u.d_child, p);
            spin_unlock(&dentry->d_lock);
        }
    }
    mutex_unlock(&dentry->d_inode->i_mutex);
    return offset;
}

int dcache_readdir(struct file *file, struct dir_context *ctx)
{
    struct dentry *dentry = file->f_path.dentry;
    struct dentry *cursor = static_cast<struct dentry *>(file->private_data);
    struct list_head *p, *q = &cursor->d_u.d_child;

    if (!dir_emit_dots(file, ctx))
        return 0;
    spin_lock(&dentry->d_lock);
    if (ctx->pos == 2)
        list_move(q, &dentry->d_subdirs);

    for (p = q->next; p != &dentry->d_subdirs; p = p->next) {
        struct dentry *next = list_entry(p, struct dentry, d_u.d_child);
        spin_lock(&next->d_lock);
        if (!simple_positive(next)) {
            spin_unlock(&next->d_lock);
            continue;
        }
        spin_unlock(&next->d_lock);
        spin_unlock(&dentry->d_lock);
        if (!dir_emit(ctx, reinterpret_cast<const char *>(next->d_name.name), next->d_name.len, next->d_inode->i_ino,
                      dt_type(next->d_inode)))
            return 0;
        spin_lock(&dentry->d_lock);
        spin_lock(&next->d_lock);
        // The cursor follows the child just emitted.
        list_move(q, p);
        spin_unlock(&next->d_lock);
        p = q;
        ctx->pos++;
    }
    spin_unlock(&dentry->d_lock);
    return 0;
}

ssize_t generic_read_dir(struct file *, char __user *, size_t, loff_t *) { return -EISDIR; }

int noop_fsync(struct file *, loff_t, loff_t, int) { return 0; }

const struct file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};

const struct inode_operations simple_dir_inode_operations = {
    .lookup = simple_lookup,
};

const struct super_operations simple_super_operations = {
    .statfs = simple_statfs,
};

// ---------------------------------------------------------------- namespace operations

int simple_empty(struct dentry *dentry)
{
    struct dentry *child;
    int ret = 0;

    spin_lock(&dentry->d_lock);
    list_for_each_entry(child, &dentry->d_subdirs, d_u.d_child) {
        spin_lock(&child->d_lock);
        if (simple_positive(child)) {
            spin_unlock(&child->d_lock);
            goto out;
        }
        spin_unlock(&child->d_lock);
    }
    ret = 1;
out:
    spin_unlock(&dentry->d_lock);
    return ret;
}

int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = old_dentry->d_inode;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = now_time();
    inc_nlink(inode);
    ihold(inode);
    d_pin_name(dentry); // the dentry is the only record of the name
    d_instantiate(dentry, inode);
    return 0;
}

int simple_unlink(struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = now_time();
    drop_nlink(inode);
    d_unpin_name(dentry);
    return 0;
}

int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
    if (!simple_empty(dentry))
        return -ENOTEMPTY;
    drop_nlink(dentry->d_inode);
    simple_unlink(dir, dentry);
    drop_nlink(dir);
    return 0;
}

int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                  struct dentry *new_dentry)
{
    struct inode *inode = old_dentry->d_inode;
    int they_are_dirs = S_ISDIR(old_dentry->d_inode->i_mode);

    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;

    if (new_dentry->d_inode) {
        simple_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            drop_nlink(new_dentry->d_inode);
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }

    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime = now_time();
    return 0;
}

int simple_setattr(struct dentry *dentry, struct iattr *iattr)
{
    struct inode *inode = dentry->d_inode;
    int error = inode_change_ok(inode, iattr);
    if (error)
        return error;
    if (iattr->ia_valid & IA_SIZE)
        truncate_setsize(inode, iattr->ia_size);
    setattr_copy(inode, iattr);
    mark_inode_dirty(inode);
    return 0;
}

int simple_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    generic_fillattr(inode, stat);
    stat->blocks = static_cast<u64>(inode->i_mapping->nrpages) << (PAGE_SHIFT - 9);
    return 0;
}

int simple_open(struct inode *inode, struct file *file)
{
    if (inode->i_private)
        file->private_data = inode->i_private;
    return 0;
}

// ---------------------------------------------------------------- page-cache hooks

int simple_readpage(struct file *, struct page *page)
{
    clear_highpage(page);
    SetPageUptodate(page);
    unlock_page(page);
    return 0;
}

int simple_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                       struct page **pagep, void **)
{
    pgoff_t index = static_cast<pgoff_t>(pos >> PAGE_SHIFT);
    struct page *page = grab_cache_page_write_begin(mapping, index, flags);
    if (!page)
        return -ENOMEM;
    *pagep = page;

    if (!PageUptodate(page) && (len != PAGE_SIZE)) {
        unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
        zero_user_segments(page, 0, from, from + len, PAGE_SIZE);
    }
    return 0;
}

int simple_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                     struct page *page, void *)
{
    struct inode *inode = page->mapping->host;
    loff_t last_pos = pos + copied;

    // A short copy into a page that was not up to date: zero the rest of
    // the range (an up-to-date page still holds the file's bytes there).
    if (copied < len && !PageUptodate(page)) {
        unsigned from = static_cast<unsigned>(pos & (PAGE_SIZE - 1));
        zero_user(page, from + copied, len - copied);
    }
    if (!PageUptodate(page))
        SetPageUptodate(page);
    // The page lock serialises size changes against other writers here.
    if (last_pos > inode->i_size)
        i_size_write(inode, last_pos);

    set_page_dirty(page);
    unlock_page(page);
    put_page(page);
    (void)mapping;
    return static_cast<int>(copied);
}

// ---------------------------------------------------------------- superblocks

int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files)
{
    struct inode *inode;
    struct dentry *root;
    struct dentry *dentry;
    int i;

    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = magic;
    s->s_op = &simple_super_operations;
    s->s_time_gran = 1;

    inode = new_inode(s);
    if (!inode)
        return -ENOMEM;
    // Number 1 is the root's: the table's index 1 would clash with it.
    inode->i_ino = 1;
    inode->i_mode = S_IFDIR | 0755;
    inode->i_atime = inode->i_mtime = inode->i_ctime = now_time();
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    set_nlink(inode, 2);
    root = d_make_root(inode);
    if (!root)
        return -ENOMEM;
    for (i = 0; !files->name || files->name[0]; i++, files++) {
        if (!files->name)
            continue;

        if (unlikely(i == 1))
            printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", __func__,
                   s->s_type->name);

        dentry = d_alloc_name(root, files->name);
        if (!dentry)
            goto out;
        inode = new_inode(s);
        if (!inode) {
            dput(dentry);
            goto out;
        }
        inode->i_mode = S_IFREG | files->mode;
        inode->i_atime = inode->i_mtime = inode->i_ctime = now_time();
        inode->i_fop = files->ops;
        inode->i_ino = i;
        bind_and_hash(dentry, inode);
    }
    s->s_root = root;
    return 0;
out:
    d_genocide(root);
    shrink_dcache_parent(root);
    dput(root);
    return -ENOMEM;
}

struct dentry *mount_pseudo(struct file_system_type *fs_type, const char *name, const struct super_operations *ops,
                            const struct dentry_operations *dops, unsigned long magic)
{
    struct super_block *s;
    struct dentry *dentry;
    struct inode *root;
    struct qstr d_name = QSTR_INIT(name, static_cast<unsigned int>(strlen(name)));

    s = sget(fs_type, nullptr, set_anon_super, MOUNT_NOUSER, nullptr);
    if (IS_ERR(s))
        return err_cast<struct dentry>(s);

    s->s_maxbytes = MAX_LFS_FILESIZE;
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = magic;
    s->s_op = ops ? ops : &simple_super_operations;
    s->s_time_gran = 1;
    root = new_inode(s);
    if (!root)
        goto Enomem;
    // Nobody looks these up by number: 1 is as good as any.
    root->i_ino = 1;
    root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
    root->i_atime = root->i_mtime = root->i_ctime = now_time();
    dentry = __d_alloc(s, &d_name);
    if (!dentry) {
        iput(root);
        goto Enomem;
    }
    d_instantiate(dentry, root);
    s->s_root = dentry;
    s->s_d_op = dops;
    s->s_flags |= MOUNT_ACTIVE;
    return dget(s->s_root);

Enomem:
    deactivate_locked_super(s);
    return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
}

int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count)
{
    struct vfsmount *mnt = nullptr;
    spin_lock(&pin_fs_lock);
    if (unlikely(!*mount)) {
        spin_unlock(&pin_fs_lock);
        mnt = vfs_kern_mount(type, MOUNT_KERNMOUNT, type->name, nullptr);
        if (IS_ERR(mnt))
            return static_cast<int>(PTR_ERR(mnt));
        spin_lock(&pin_fs_lock);
        // A mount made meanwhile by someone else wins.
        if (!*mount)
            *mount = mnt;
    }
    mntget(*mount);
    ++*count;
    spin_unlock(&pin_fs_lock);
    mntput(mnt);
    return 0;
}

void simple_release_fs(struct vfsmount **mount, int *count)
{
    struct vfsmount *mnt;
    spin_lock(&pin_fs_lock);
    mnt = *mount;
    if (!--*count)
        *mount = nullptr;
    spin_unlock(&pin_fs_lock);
    mntput(mnt);
}

// ---------------------------------------------------------------- buffers at a position

ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (pos >= static_cast<loff_t>(available) || !count)
        return 0;
    if (count > available - pos)
        count = available - pos;
    size_t ret = copy_to_user(to, static_cast<const char *>(from) + pos, count);
    if (ret == count)
        return -EFAULT;
    count -= ret;
    *ppos = pos + count;
    return count;
}
EXPORT_SYMBOL(simple_read_from_buffer);

ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from, size_t count)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (pos >= static_cast<loff_t>(available) || !count)
        return 0;
    if (count > available - pos)
        count = available - pos;
    size_t res = copy_from_user(static_cast<char *>(to) + pos, from, count);
    if (res == count)
        return -EFAULT;
    count -= res;
    *ppos = pos + count;
    return count;
}

ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (pos >= static_cast<loff_t>(available))
        return 0;
    if (count > available - pos)
        count = available - pos;
    memcpy(to, static_cast<const char *>(from) + pos, count);
    *ppos = pos + count;
    return count;
}

// ---------------------------------------------------------------- transaction files

char *simple_transaction_get(struct file *file, const char __user *buf, size_t size)
{
    struct simple_transaction_argresp *ar;

    if (size > SIMPLE_TRANSACTION_LIMIT - 1)
        return static_cast<char *>(ERR_PTR(-EFBIG));

    ar = reinterpret_cast<struct simple_transaction_argresp *>(get_zeroed_page(GFP_KERNEL_CTX));
    if (!ar)
        return static_cast<char *>(ERR_PTR(-ENOMEM));

    spin_lock(&simple_transaction_lock);
    // Only one write per open file.
    if (file->private_data) {
        spin_unlock(&simple_transaction_lock);
        free_page(reinterpret_cast<unsigned long>(ar));
        return static_cast<char *>(ERR_PTR(-EBUSY));
    }
    file->private_data = ar;
    spin_unlock(&simple_transaction_lock);

    if (copy_from_user(ar->data, buf, size))
        return static_cast<char *>(ERR_PTR(-EFAULT));
    return ar->data;
}

void simple_transaction_set(struct file *file, size_t n)
{
    struct simple_transaction_argresp *ar = static_cast<struct simple_transaction_argresp *>(file->private_data);
    BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
    // The response is in place before its length becomes visible.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    ar->size = n;
}

ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos)
{
    struct simple_transaction_argresp *ar = static_cast<struct simple_transaction_argresp *>(file->private_data);
    if (!ar)
        return 0;
    return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

int simple_transaction_release(struct inode *, struct file *file)
{
    free_page(reinterpret_cast<unsigned long>(file->private_data));
    return 0;
}

// ---------------------------------------------------------------- attribute files

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt)
{
    struct simple_attr *attr = static_cast<struct simple_attr *>(kmalloc(sizeof(*attr), GFP_KERNEL_CTX));
    if (!attr)
        return -ENOMEM;
    attr->get = get;
    attr->set = set;
    attr->data = inode->i_private;
    attr->fmt = fmt;
    mutex_init(&attr->mutex);
    file->private_data = attr;
    return nonseekable_open(inode, file);
}

int simple_attr_release(struct inode *, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
    struct simple_attr *attr = static_cast<struct simple_attr *>(file->private_data);
    size_t size;
    ssize_t ret;

    if (!attr->get)
        return -EACCES;
    ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;

    if (*ppos) {
        // The rest of the text the first read made.
        size = strlen(attr->get_buf);
    } else {
        u64 val;
        ret = attr->get(attr->data, &val);
        if (ret)
            goto out;
        size = scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, static_cast<unsigned long long>(val));
    }
    ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
    mutex_unlock(&attr->mutex);
    return ret;
}

ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *)
{
    struct simple_attr *attr = static_cast<struct simple_attr *>(file->private_data);
    u64 val;
    size_t size;
    ssize_t ret;

    if (!attr->set)
        return -EACCES;
    ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;

    ret = -EFAULT;
    size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
    if (copy_from_user(attr->set_buf, buf, size))
        goto out;

    attr->set_buf[size] = '\0';
    val = static_cast<u64>(simple_strtoll(attr->set_buf, nullptr, 0));
    ret = attr->set(attr->data, val);
    if (ret == 0)
        ret = len; // the whole input counts as consumed
out:
    mutex_unlock(&attr->mutex);
    return ret;
}

// ---------------------------------------------------------------- other generic helpers

void kfree_put_link(struct dentry *, struct nameidata *nd, void *)
{
    char *s = nd_get_link(nd);
    if (!IS_ERR(s))
        kfree(s);
}

int __generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    struct inode *inode = file->f_mapping->host;
    int err;
    int ret;

    err = filemap_write_and_wait_range(inode->i_mapping, start, end);
    if (err)
        return err;

    mutex_lock(&inode->i_mutex);
    // The metadata buffers the inode's changes dirtied (map blocks,
    // directory blocks) go with it.
    ret = sync_mapping_buffers(inode->i_mapping);
    if (!(inode->i_state & IST_DIRTY))
        goto out;
    if (datasync && !(inode->i_state & IST_DIRTY_DATASYNC))
        goto out;

    err = sync_inode_metadata(inode, 1);
    if (ret == 0)
        ret = err;
out:
    mutex_unlock(&inode->i_mutex);
    return ret;
}

int generic_file_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
    int err = __generic_file_fsync(file, start, end, datasync);
    if (err)
        return err;
    // The data is on the device now; make it stable there.  A filesystem
    // without a device has no cache to flush.
    struct block_device *bdev = file->f_mapping->host->i_sb->s_bdev;
    if (!bdev)
        return 0;
    return blkdev_issue_flush(bdev, GFP_KERNEL_CTX, nullptr);
}

int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks)
{
    u64 last_fs_block = num_blocks - 1;
    u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);

    if (unlikely(num_blocks == 0))
        return 0;
    if ((blocksize_bits < 9) || (blocksize_bits > PAGE_SHIFT))
        return -EINVAL;
    // The last block must be representable in 512-byte sectors, the last
    // page in a page index.
    if ((last_fs_block > (static_cast<u64>(~0ull) >> (blocksize_bits - 9))) ||
        (last_fs_page > static_cast<pgoff_t>(~0ul)))
        return -EFBIG;
    return 0;
}

struct inode *alloc_anon_inode(struct super_block *s)
{
    struct inode *inode = new_inode_pseudo(s);
    if (!inode)
        return static_cast<struct inode *>(ERR_PTR(-ENOMEM));

    inode->i_ino = get_next_ino();
    inode->i_mapping->a_ops = &anon_aops;
    // Dirty for ever: it is never queued for writeback.
    inode->i_state = IST_DIRTY;
    inode->i_mode = S_IRUSR | S_IWUSR;
    inode->i_uid = current_fsuid();
    inode->i_gid = current_fsgid();
    inode->i_flags |= IFL_PRIVATE;
    inode->i_atime = inode->i_mtime = inode->i_ctime = now_time();
    return inode;
}

} // extern "C"
