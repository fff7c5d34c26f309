// The page-cache suites' file: see pagecache_fixture.h.
#include "pagecache_fixture.h"

#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/mutex.h>
#include <tovix/radix-tree.h>
#include <tovix/rbtree.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/writeback.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

namespace {

pc_file *file_of(struct address_space *mapping)
{
    return container_of(mapping->host, pc_file, inode);
}

int pc_readpage(struct file *, struct page *page)
{
    pc_file *f = file_of(page->mapping);
    atomic_inc(&f->readpages);
    if (f->readpage_ret) {
        unlock_page(page);
        return f->readpage_ret;
    }
    if (!f->readpage_fail) {
        unsigned char *p = (unsigned char *)kmap(page);
        for (unsigned int i = 0; i < PAGE_SIZE; i++)
            p[i] = pc_byte(page->index, i);
        kunmap(page);
        SetPageUptodate(page);
    }
    unlock_page(page); // the read completed (or failed) at once
    return 0;
}

int pc_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                   struct page **pagep, void **)
{
    pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
    struct page *page = grab_cache_page_write_begin(mapping, index, flags);
    if (!page)
        return -ENOMEM;
    *pagep = page;
    if (!PageUptodate(page) && len != PAGE_SIZE) {
        unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
        char *p = (char *)kmap(page);
        memset(p, 0, from);
        memset(p + from + len, 0, PAGE_SIZE - from - len);
        kunmap(page);
    }
    return 0;
}

int pc_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                 struct page *page, void *)
{
    struct inode *inode = mapping->host;
    if (!PageUptodate(page)) {
        if (copied < len) {
            unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1)) + copied;
            char *p = (char *)kmap(page);
            memset(p + from, 0, len - copied);
            kunmap(page);
        }
        SetPageUptodate(page);
    }
    loff_t last = pos + copied;
    if (last > i_size_read(inode))
        i_size_write(inode, last);
    set_page_dirty(page);
    unlock_page(page);
    put_page(page);
    return (int)copied;
}

void pc_dirty_inode(struct inode *inode, int flags)
{
    pc_file *f = container_of(inode, pc_file, inode);
    atomic_inc(&f->dirty_inodes);
    f->last_dirty_flags = flags;
}

int pc_write_inode(struct inode *inode, struct writeback_control *)
{
    atomic_inc(&container_of(inode, pc_file, inode)->write_inodes);
    return 0;
}

ssize_t pc_direct_IO(int, struct kiocb *iocb, struct iov_iter *iter, loff_t)
{
    pc_file *f = container_of(iocb->ki_filp, pc_file, file);
    atomic_inc(&f->direct_calls);
    ssize_t count = (ssize_t)iov_iter_count(iter);
    if (f->direct_ret < 0 || f->direct_ret > count)
        return count;
    return f->direct_ret;
}

} // namespace

void pc_file_direct(pc_file *f)
{
    f->aops.direct_IO = pc_direct_IO;
    f->direct_ret = -1;
}

pc_file *pc_file_new(ktest *t, unsigned int caps, loff_t size)
{
    pc_file *f = (pc_file *)kzalloc(sizeof(*f), GFP_KERNEL_CTX);
    if (!f) {
        ktest_fail(t, __FILE__, __LINE__, "no memory for the test file");
        return nullptr;
    }
    f->bdi.name = "pc_test";
    f->bdi.capabilities = caps;
    f->bdi.ra_pages = VM_MAX_READAHEAD_PAGES;
    if (bdi_init(&f->bdi)) {
        kfree(f);
        ktest_fail(t, __FILE__, __LINE__, "bdi_init failed");
        return nullptr;
    }
    f->aops.readpage = pc_readpage;
    f->aops.write_begin = pc_write_begin;
    f->aops.write_end = pc_write_end;
    f->aops.set_page_dirty = __set_page_dirty_nobuffers;
    f->sops.dirty_inode = pc_dirty_inode;
    f->sops.write_inode = pc_write_inode;
    f->sb.s_op = &f->sops;
    f->sb.s_maxbytes = PC_MAX_BYTES;
    f->sb.s_bdi = &f->bdi;

    struct inode *inode = &f->inode;
    inode->i_mode = S_IFREG | 0644;
    inode->i_sb = &f->sb;
    inode->i_blkbits = PAGE_SHIFT;
    inode->i_flags = IFL_NOCMTIME;
    spin_lock_init(&inode->i_lock);
    seqcount_init(&inode->i_size_seqcount);
    mutex_init(&inode->i_mutex);
    INIT_LIST_HEAD(&inode->i_wb_list);
    atomic_set(&inode->i_count, 1);

    struct address_space *m = &inode->i_data;
    m->host = inode;
    INIT_RADIX_TREE(&m->page_tree, GFP_ATOMIC_CTX);
    spin_lock_init(&m->tree_lock);
    m->i_mmap = RB_ROOT;
    INIT_LIST_HEAD(&m->i_mmap_nonlinear);
    mutex_init(&m->i_mmap_mutex);
    spin_lock_init(&m->private_lock);
    INIT_LIST_HEAD(&m->private_list);
    m->a_ops = &f->aops;
    m->backing_dev_info = &f->bdi;
    mapping_set_gfp_mask(m, GFP_HIGHUSER_MOVABLE_CTX);
    inode->i_mapping = m;
    f->mapping = m;
    i_size_write(inode, size);

    f->fops.mmap = generic_file_mmap;
    f->fops.read_iter = generic_file_read_iter;
    f->file.f_inode = inode;
    f->file.f_op = &f->fops;
    f->file.f_mapping = m;
    f->file.f_flags = O_LARGEFILE | O_NOATIME | O_RDWR;
    f->file.f_mode = FM_READ | FM_WRITE;
    spin_lock_init(&f->file.f_lock);
    atomic_long_set(&f->file.f_count, 1);
    file_ra_state_init(&f->file.f_ra, m);
    return f;
}

void pc_file_free(pc_file *f)
{
    if (!f)
        return;
    // Dirty pages are thrown away with their counts.
    truncate_inode_pages_final(f->mapping);
    bdi_destroy(&f->bdi);
    kfree(f);
}

struct page *pc_read_page(pc_file *f, unsigned long index)
{
    struct page *page = read_mapping_page(f->mapping, index, &f->file);
    return IS_ERR(page) ? nullptr : page;
}

bool pc_page_holds(struct page *page, unsigned int from, unsigned int to, unsigned char b)
{
    const unsigned char *p = (const unsigned char *)kmap(page);
    bool ok = true;
    for (unsigned int i = from; i < to && ok; i++)
        ok = p[i] == b;
    kunmap(page);
    return ok;
}

bool pc_page_is_pattern(struct page *page, unsigned int from, unsigned int to)
{
    const unsigned char *p = (const unsigned char *)kmap(page);
    bool ok = true;
    for (unsigned int i = from; i < to && ok; i++)
        ok = p[i] == pc_byte(page->index, i);
    kunmap(page);
    return ok;
}

namespace {

ssize_t do_write(pc_file *f, const void *buf, size_t len, loff_t pos, mm_segment_t seg)
{
    struct iovec iov = {(void __user *)buf, len};
    struct iov_iter it;
    mm_segment_t old = get_fs();
    set_fs(seg);
    iov_iter_init(&it, WRITE, &iov, 1, len);
    ssize_t ret = generic_perform_write(&f->file, &it, pos);
    set_fs(old);
    return ret;
}

ssize_t do_read(pc_file *f, void *buf, size_t len, loff_t pos, mm_segment_t seg)
{
    struct iovec iov = {(void __user *)buf, len};
    struct iov_iter it;
    struct kiocb kiocb = {};
    kiocb.ki_filp = &f->file;
    kiocb.ki_pos = pos;
    mm_segment_t old = get_fs();
    set_fs(seg);
    iov_iter_init(&it, READ, &iov, 1, len);
    ssize_t ret = generic_file_read_iter(&kiocb, &it);
    set_fs(old);
    return ret;
}

} // namespace

ssize_t pc_write(pc_file *f, const void *buf, size_t len, loff_t pos) { return do_write(f, buf, len, pos, KERNEL_DS); }
ssize_t pc_read(pc_file *f, void *buf, size_t len, loff_t pos) { return do_read(f, buf, len, pos, KERNEL_DS); }
ssize_t pc_write_user(pc_file *f, unsigned long ubuf, size_t len, loff_t pos)
{
    return do_write(f, (const void *)ubuf, len, pos, USER_DS);
}
ssize_t pc_read_user(pc_file *f, unsigned long ubuf, size_t len, loff_t pos)
{
    return do_read(f, (void *)ubuf, len, pos, USER_DS);
}

struct page *pc_add_page(pc_file *f, unsigned long index, bool uptodate)
{
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    if (!page)
        return nullptr;
    if (add_to_page_cache_lru(page, f->mapping, index, GFP_KERNEL_CTX)) {
        put_page(page);
        return nullptr;
    }
    if (uptodate)
        SetPageUptodate(page);
    unlock_page(page);
    return page;
}

void pc_store_shadow(pc_file *f, unsigned long index, void *shadow)
{
    struct address_space *m = f->mapping;
    struct radix_tree_node *node;
    void **slot;
    int err = radix_tree_preload(GFP_KERNEL_CTX);
    spin_lock_irq(&m->tree_lock);
    if (!__radix_tree_create(&m->page_tree, (u32)index, &node, &slot) && !*slot) {
        rcu_assign_pointer(*slot, shadow);
        m->nrshadows++;
        if (node)
            node->count += 1u << 7; // shadow entries count from bit 7
    }
    spin_unlock_irq(&m->tree_lock);
    if (!err)
        radix_tree_preload_end();
}
