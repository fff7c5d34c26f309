// The writeback suite's file system (see wbfs.h).
#include "wbfs.h"

#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/mount.h>
#include <tovix/pagemap.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/workqueue.h>
#include <tovix/writeback.h>
#include <uapi/tovix/stat.h>

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned long WBFS_MAGIC = 0x57424653; // "WBFS"
constexpr int MAX_HELD = 64;

DEFINE_SPINLOCK(held_lock);
struct page *held[MAX_HELD];
int nr_held;

int wbfs_writepage(struct page *page, struct writeback_control *)
{
    wbfs_inode *wi = wbfs_of(page->mapping->host);
    if ((long)page->index == wi->fail_index) {
        unlock_page(page);
        return -EIO;
    }
    __test_set_page_writeback(page, false);
    unlock_page(page);
    atomic_inc(&wi->written);
    if (current->flags & PF_WQ_WORKER)
        atomic_inc(&wi->by_worker);
    if (wi->set_error)
        SetPageError(page);
    if (wi->hold) {
        spin_lock(&held_lock);
        if (nr_held < MAX_HELD) {
            get_page(page);
            held[nr_held++] = page;
            page = nullptr;
        }
        spin_unlock(&held_lock);
    }
    if (page)
        end_page_writeback(page);
    return 0;
}

int wbfs_write_inode(struct inode *inode, struct writeback_control *)
{
    atomic_inc(&wbfs_of(inode)->write_inodes);
    return 0;
}

const struct address_space_operations wbfs_aops = {
    .writepage = wbfs_writepage,
    .set_page_dirty = __set_page_dirty_nobuffers,
};

const struct super_operations wbfs_sops = {
    .write_inode = wbfs_write_inode,
    .drop_inode = generic_delete_inode,
};

int wbfs_fill(struct super_block *sb, void *data, int)
{
    sb->s_bdi = static_cast<struct backing_dev_info *>(data);
    sb->s_op = &wbfs_sops;
    sb->s_magic = WBFS_MAGIC;
    sb->s_maxbytes = 1LL << 40;
    struct inode *root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    root->i_op = &simple_dir_inode_operations;
    root->i_fop = &simple_dir_operations;
    set_nlink(root, 2);
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}

struct dentry *wbfs_mount_fn(struct file_system_type *type, int flags, const char *, void *data)
{
    return mount_nodev(type, flags, data, wbfs_fill);
}

struct file_system_type wbfs_type = {
    .name = "wbtest",
    .fs_flags = FST_BINARY_MOUNTDATA,
    .mount = wbfs_mount_fn,
    .kill_sb = kill_anon_super,
};

bool type_registered;
int dev_seq;

} // namespace

int wbfs_dev_init(ktest *t, wbfs_dev *d)
{
    *d = {};
    d->bdi.name = "wbtest";
    d->bdi.ra_pages = VM_MAX_READAHEAD_PAGES;
    int err = bdi_init(&d->bdi);
    if (!err) {
        snprintf(d->name, sizeof(d->name), "wbtest-%d", ++dev_seq);
        err = bdi_register(&d->bdi, nullptr, "%s", d->name);
        if (err)
            bdi_destroy(&d->bdi);
    }
    if (err)
        ktest_fail(t, __FILE__, __LINE__, "test device: %d", err);
    return err;
}

void wbfs_dev_exit(wbfs_dev *d) { bdi_destroy(&d->bdi); }

struct super_block *wbfs_mount(ktest *t, wbfs_dev *d)
{
    if (!type_registered) {
        int err = register_filesystem(&wbfs_type);
        if (err) {
            ktest_fail(t, __FILE__, __LINE__, "register_filesystem: %d", err);
            return nullptr;
        }
        type_registered = true;
    }
    struct vfsmount *mnt = kern_mount_data(&wbfs_type, &d->bdi);
    if (IS_ERR_OR_NULL(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mount: %ld", mnt ? PTR_ERR(mnt) : -ENOMEM);
        return nullptr;
    }
    struct super_block *sb = mnt->mnt_sb;
    sb->s_fs_info = mnt;
    return sb;
}

void wbfs_umount(struct super_block *sb)
{
    if (sb)
        kern_unmount(static_cast<struct vfsmount *>(sb->s_fs_info));
}

struct inode *wbfs_new_file(struct super_block *sb, unsigned long ino)
{
    auto *wi = static_cast<wbfs_inode *>(kzalloc(sizeof(wbfs_inode), GFP_KERNEL_CTX));
    struct inode *inode = wi ? new_inode(sb) : nullptr;
    if (!inode) {
        kfree(wi);
        return nullptr;
    }
    wi->fail_index = -1;
    inode->i_private = wi;
    inode->i_ino = ino;
    inode->i_mode = S_IFREG | 0644;
    inode->i_mapping->a_ops = &wbfs_aops;
    inode->i_mapping->backing_dev_info = sb->s_bdi;
    i_size_write(inode, 64 * PAGE_SIZE);
    __insert_inode_hash(inode, ino);
    return inode;
}

void wbfs_put_file(struct inode *inode)
{
    if (!inode)
        return;
    wbfs_inode *wi = wbfs_of(inode);
    wi->hold = false;
    wbfs_release_held();
    clear_nlink(inode);
    iput(inode); // no links, no users: evicted now
    kfree(wi);
}

void wbfs_dirty(struct inode *inode, unsigned long index)
{
    struct page *page = find_or_create_page(inode->i_mapping, index, GFP_KERNEL_CTX);
    if (!page)
        return;
    SetPageUptodate(page);
    set_page_dirty(page);
    unlock_page(page);
    put_page(page);
}

namespace {

template <typename F> bool page_test(struct inode *inode, unsigned long index, F f)
{
    struct page *page = find_get_page(inode->i_mapping, index);
    if (!page)
        return false;
    bool r = f(page);
    put_page(page);
    return r;
}

} // namespace

bool wbfs_page_dirty(struct inode *inode, unsigned long index)
{
    return page_test(inode, index, [](struct page *p) { return (bool)PageDirty(p); });
}

bool wbfs_page_writeback(struct inode *inode, unsigned long index)
{
    return page_test(inode, index, [](struct page *p) { return (bool)PageWriteback(p); });
}

void wbfs_hold_writeback(struct inode *inode, unsigned long index)
{
    struct page *page = find_lock_page(inode->i_mapping, index);
    if (!page)
        return;
    __test_set_page_writeback(page, false);
    unlock_page(page);
    spin_lock(&held_lock);
    if (nr_held < MAX_HELD)
        held[nr_held++] = page; // our reference goes with it
    else
        put_page(page);
    spin_unlock(&held_lock);
}

int wbfs_release_held(void)
{
    struct page *pages[MAX_HELD];
    spin_lock(&held_lock);
    int n = nr_held;
    for (int i = 0; i < n; i++)
        pages[i] = held[i];
    nr_held = 0;
    spin_unlock(&held_lock);
    for (int i = 0; i < n; i++) {
        end_page_writeback(pages[i]);
        put_page(pages[i]);
    }
    return n;
}

bool wbfs_wait_for(bool (*pred)(void *), void *arg)
{
    for (int i = 0; i < 3000; i++) {
        if (pred(arg))
            return true;
        msleep(10);
    }
    return pred(arg);
}
