// hugetlbfs: files backed by huge pages.  Their pages enter only through
// mappings (there is no write()), are read back with read(), and go with
// truncation to huge-page multiples.  Each mount may cap its huge pages
// (a subpool of the pool) and its inodes; each mapping reserves its pages
// up front.  One internal instance per page size serves huge-page
// System V segments and anonymous huge-page mappings.
//
// stat_lock guards the inode budget; mapping and truncation run under the
// inode's i_mutex, unmapping under the mapping's i_mmap_mutex.
#include <climits>

#include <tovix/backing-dev.h>
#include <tovix/bug.h>
#include <tovix/ctype.h>
#include <tovix/radix-tree.h>
#include <tovix/vsprintf.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/group_info.h>
#include <tovix/highmem.h>
#include <tovix/hugetlb.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/pagevec.h>
#include <tovix/parser.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/shmem_fs.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned long HUGETLBFS_MAGIC = 0x958458f6;
constexpr loff_t HUGETLBFS_MAX_FILESIZE = 0x7ffffffffffLL;

struct hugetlbfs_config {
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
    long nr_blocks;
    long nr_inodes;
    struct hstate *hstate;
};

struct hugetlbfs_sb_info {
    long max_inodes;
    long free_inodes;
    spinlock_t stat_lock;
    struct hstate *hstate;
    struct hugepage_subpool *spool;
};

struct hugetlbfs_inode_info {
    struct inode vfs_inode;
};

inline struct hugetlbfs_sb_info *HUGETLBFS_SB(struct super_block *sb)
{
    return static_cast<struct hugetlbfs_sb_info *>(sb->s_fs_info);
}
inline struct hugetlbfs_inode_info *HUGETLBFS_I(struct inode *inode)
{
    return container_of(inode, struct hugetlbfs_inode_info, vfs_inode);
}

struct vfsmount *hugetlbfs_vfsmount[HUGE_MAX_HSTATE];
struct kmem_cache *hugetlbfs_inode_cachep;

struct backing_dev_info hugetlbfs_backing_dev_info = {
    .ra_pages = 0,
    .capabilities = 0x83,
    .name = "hugetlbfs",
};

enum {
    Opt_size,
    Opt_nr_inodes,
    Opt_mode,
    Opt_uid,
    Opt_gid,
    Opt_pagesize,
    Opt_err,
};

const struct match_token tokens[] = {
    {Opt_size, "size=%s"},   {Opt_nr_inodes, "nr_inodes=%s"}, {Opt_mode, "mode=%o"},
    {Opt_uid, "uid=%u"},     {Opt_gid, "gid=%u"},             {Opt_pagesize, "pagesize=%s"},
    {Opt_err, nullptr},
};

int hugetlbfs_parse_options(char *options, struct hugetlbfs_config *pconfig)
{
    substring_t args[MAX_OPT_ARGS];
    unsigned long long size = 0;
    enum { NO_SIZE, SIZE_STD, SIZE_PERCENT } setsize = NO_SIZE;
    char *p, *rest;
    int option;

    if (!options)
        return 0;
    while ((p = strsep(&options, ",")) != nullptr) {
        if (!*p)
            continue;
        int token = match_token(p, tokens, args);
        switch (token) {
        case Opt_uid:
            if (match_int(&args[0], &option))
                goto bad_val;
            pconfig->uid = make_kuid(current_user_ns(), (uid_t)option);
            if (!uid_valid(pconfig->uid))
                goto bad_val;
            break;
        case Opt_gid:
            if (match_int(&args[0], &option))
                goto bad_val;
            pconfig->gid = make_kgid(current_user_ns(), (gid_t)option);
            if (!gid_valid(pconfig->gid))
                goto bad_val;
            break;
        case Opt_mode:
            if (match_octal(&args[0], &option))
                goto bad_val;
            pconfig->mode = (umode_t)(option & 01777U);
            break;
        case Opt_size:
            // memparse() takes a bare suffix as 0: insist on a digit.
            if (!isdigit(*args[0].from))
                goto bad_val;
            size = memparse(args[0].from, &rest);
            setsize = SIZE_STD;
            if (*rest == '%')
                setsize = SIZE_PERCENT;
            break;
        case Opt_nr_inodes:
            if (!isdigit(*args[0].from))
                goto bad_val;
            pconfig->nr_inodes = (long)memparse(args[0].from, &rest);
            break;
        case Opt_pagesize: {
            unsigned long ps = (unsigned long)memparse(args[0].from, &rest);
            pconfig->hstate = size_to_hstate(ps);
            if (!pconfig->hstate) {
                pr_err("hugetlbfs: Unsupported page size %lu MB\n", ps >> 20);
                return -EINVAL;
            }
            break;
        }
        default:
            pr_err("hugetlbfs: Bad mount option: \"%s\"\n", p);
            return -EINVAL;
        }
    }
    // The size waits for the page size, which may come after it.
    if (setsize > NO_SIZE) {
        struct hstate *h = pconfig->hstate;
        if (setsize == SIZE_PERCENT) {
            size <<= huge_page_shift(h);
            size *= h->max_huge_pages;
            size = size / 100;
        }
        pconfig->nr_blocks = (long)(size >> huge_page_shift(h));
    }
    return 0;

bad_val:
    pr_err("hugetlbfs: Bad value '%s' for mount option '%s'\n", args[0].from, p);
    return -EINVAL;
}

// ---- Inodes

struct inode *hugetlbfs_alloc_inode(struct super_block *sb)
{
    struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(sb);
    if (sbinfo->free_inodes >= 0) {
        spin_lock(&sbinfo->stat_lock);
        if (!sbinfo->free_inodes) {
            spin_unlock(&sbinfo->stat_lock);
            return nullptr;
        }
        sbinfo->free_inodes--;
        spin_unlock(&sbinfo->stat_lock);
    }
    auto *p = static_cast<struct hugetlbfs_inode_info *>(kmem_cache_alloc(hugetlbfs_inode_cachep, GFP_KERNEL_CTX));
    if (!p) {
        if (sbinfo->free_inodes >= 0) {
            spin_lock(&sbinfo->stat_lock);
            sbinfo->free_inodes++;
            spin_unlock(&sbinfo->stat_lock);
        }
        return nullptr;
    }
    return &p->vfs_inode;
}

void hugetlbfs_i_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(hugetlbfs_inode_cachep, HUGETLBFS_I(inode));
}

void hugetlbfs_destroy_inode(struct inode *inode)
{
    struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(inode->i_sb);
    if (sbinfo->free_inodes >= 0) {
        spin_lock(&sbinfo->stat_lock);
        sbinfo->free_inodes++;
        spin_unlock(&sbinfo->stat_lock);
    }
    call_rcu(&inode->i_rcu, hugetlbfs_i_callback);
}

void init_once(void *foo)
{
    auto *ei = static_cast<struct hugetlbfs_inode_info *>(foo);
    inode_init_once(&ei->vfs_inode);
}

// Removes the file's pages from byte lstart on and gives their
// reservations back.
void truncate_hugepages(struct inode *inode, loff_t lstart)
{
    struct hstate *h = hstate_inode(inode);
    struct address_space *mapping = &inode->i_data;
    const pgoff_t start = (pgoff_t)((lstart + (loff_t)huge_page_size(h) - 1) >> huge_page_shift(h));
    struct pagevec pvec;
    pgoff_t next = start;
    long freed = 0;

    pagevec_init(&pvec, 0);
    for (;;) {
        if (!pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
            if (next == start)
                break;
            next = start;
            continue;
        }
        for (unsigned int i = 0; i < pagevec_count(&pvec); ++i) {
            struct page *page = pvec.pages[i];
            if (!trylock_page(page))
                __lock_page(page);
            if (page->index > next)
                next = page->index;
            ++next;
            cancel_dirty_page(page, 0);
            ClearPageUptodate(page);
            delete_from_page_cache(page);
            unlock_page(page);
            ++freed;
        }
        pagevec_release(&pvec);
    }
    BUG_ON(!lstart && mapping->nrpages);
    hugetlb_unreserve_pages(inode, (long)start, freed);
}

void hugetlbfs_evict_inode(struct inode *inode)
{
    truncate_hugepages(inode, 0);
    auto *resv_map = static_cast<struct resv_map *>(inode->i_mapping->private_data);
    if (resv_map)
        kref_put(&resv_map->refs, resv_map_release);
    clear_inode(inode);
}

void hugetlb_vmtruncate_list(struct rb_root *root, pgoff_t pgoff)
{
    for (struct vm_area_struct *vma = vma_interval_tree_iter_first(root, pgoff, ULONG_MAX); vma;
         vma = vma_interval_tree_iter_next(vma, pgoff, ULONG_MAX)) {
        unsigned long v_offset = 0;
        if (vma->vm_pgoff < pgoff)
            v_offset = (pgoff - vma->vm_pgoff) << PAGE_SHIFT;
        unmap_hugepage_range(vma, vma->vm_start + v_offset, vma->vm_end, nullptr);
    }
}

int hugetlb_vmtruncate(struct inode *inode, loff_t offset)
{
    struct address_space *mapping = inode->i_mapping;
    struct hstate *h = hstate_inode(inode);
    BUG_ON(offset & ~huge_page_mask(h));
    pgoff_t pgoff = (pgoff_t)(offset >> PAGE_SHIFT);
    i_size_write(inode, offset);
    mutex_lock(&mapping->i_mmap_mutex);
    if (mapping->i_mmap.rb_node)
        hugetlb_vmtruncate_list(&mapping->i_mmap, pgoff);
    mutex_unlock(&mapping->i_mmap_mutex);
    truncate_hugepages(inode, offset);
    return 0;
}

int hugetlbfs_setattr(struct dentry *dentry, struct iattr *attr)
{
    struct inode *inode = dentry->d_inode;
    struct hstate *h = hstate_inode(inode);
    int error = inode_change_ok(inode, attr);
    if (error)
        return error;
    if ((attr->ia_valid & IA_SIZE) && attr->ia_size != i_size_read(inode)) {
        if (attr->ia_size & ~huge_page_mask(h))
            return -EINVAL;
        error = hugetlb_vmtruncate(inode, attr->ia_size);
        if (error)
            return error;
    }
    setattr_copy(inode, attr);
    mark_inode_dirty(inode);
    return 0;
}

extern const struct inode_operations hugetlbfs_dir_inode_operations;
extern const struct inode_operations hugetlbfs_inode_operations;
extern const struct address_space_operations hugetlbfs_aops;

struct inode *hugetlbfs_get_root(struct super_block *sb, struct hugetlbfs_config *config)
{
    struct inode *inode = new_inode(sb);
    if (inode) {
        inode->i_ino = get_next_ino();
        inode->i_mode = S_IFDIR | config->mode;
        inode->i_uid = config->uid;
        inode->i_gid = config->gid;
        inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
        inode->i_op = &hugetlbfs_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        inc_nlink(inode);
    }
    return inode;
}

struct inode *hugetlbfs_get_inode(struct super_block *sb, struct inode *dir, umode_t mode, dev_t dev)
{
    struct resv_map *resv_map = resv_map_alloc();
    if (!resv_map)
        return nullptr;
    struct inode *inode = new_inode(sb);
    if (!inode) {
        kref_put(&resv_map->refs, resv_map_release);
        return nullptr;
    }
    inode->i_ino = get_next_ino();
    inode_init_owner(inode, dir, mode);
    inode->i_mapping->a_ops = &hugetlbfs_aops;
    inode->i_mapping->backing_dev_info = &hugetlbfs_backing_dev_info;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    inode->i_mapping->private_data = resv_map;
    switch (mode & S_IFMT) {
    default:
        init_special_inode(inode, mode, dev);
        break;
    case S_IFREG:
        inode->i_op = &hugetlbfs_inode_operations;
        inode->i_fop = &hugetlbfs_file_operations;
        break;
    case S_IFDIR:
        inode->i_op = &hugetlbfs_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        inc_nlink(inode);
        break;
    case S_IFLNK:
        inode->i_op = &page_symlink_inode_operations;
        break;
    }
    return inode;
}

int hugetlbfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    struct inode *inode = hugetlbfs_get_inode(dir->i_sb, dir, mode, dev);
    if (!inode)
        return -ENOSPC;
    dir->i_ctime = dir->i_mtime = current_kernel_time();
    d_instantiate(dentry, inode);
    d_pin_name(dentry);
    return 0;
}

int hugetlbfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int retval = hugetlbfs_mknod(dir, dentry, mode | S_IFDIR, 0);
    if (!retval)
        inc_nlink(dir);
    return retval;
}

int hugetlbfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
    return hugetlbfs_mknod(dir, dentry, mode | S_IFREG, 0);
}

int hugetlbfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
    int error = -ENOSPC;
    struct inode *inode = hugetlbfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
    if (inode) {
        int l = (int)strlen(symname) + 1;
        error = page_symlink(inode, symname, l);
        if (!error) {
            d_instantiate(dentry, inode);
            d_pin_name(dentry);
        } else {
            iput(inode);
        }
    }
    dir->i_ctime = dir->i_mtime = current_kernel_time();
    return error;
}

// ---- Files

int hugetlbfs_file_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct inode *inode = file_inode(file);
    struct hstate *h = hstate_file(file);

    vma->vm_flags |= VMA_HUGE_POOL | VMA_NO_EXPAND;
    vma->vm_ops = &hugetlb_vm_ops;
    if (vma->vm_pgoff & (~huge_page_mask(h) >> PAGE_SHIFT))
        return -EINVAL;

    loff_t vma_len = (loff_t)(vma->vm_end - vma->vm_start);
    mutex_lock(&inode->i_mutex);
    file_accessed(file);
    int ret = -ENOMEM;
    loff_t len = vma_len + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
    if (!hugetlb_reserve_pages(inode, (long)(vma->vm_pgoff >> huge_page_order(h)),
                               (long)(len >> huge_page_shift(h)), vma, vma->vm_flags)) {
        ret = 0;
        if ((vma->vm_flags & VMA_WRITE) && inode->i_size < len)
            inode->i_size = len;
    }
    mutex_unlock(&inode->i_mutex);
    return ret;
}

// Copies from a huge page's base pages one at a time; the bytes copied.
size_t hugetlbfs_read_actor(struct page *page, unsigned long offset, char __user *buf, size_t size)
{
    size_t copied = 0;
    unsigned long i = offset >> PAGE_SHIFT;
    offset &= ~PAGE_MASK;
    while (size) {
        size_t chunksize = PAGE_SIZE - offset;
        if (chunksize > size)
            chunksize = size;
        char *kaddr = static_cast<char *>(kmap(&page[i]));
        unsigned long left = __copy_to_user(buf + copied, kaddr + offset, chunksize);
        kunmap(&page[i]);
        copied += chunksize - left;
        if (left)
            break;
        offset = 0;
        size -= chunksize;
        i++;
    }
    return copied;
}

ssize_t hugetlbfs_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos)
{
    struct hstate *h = hstate_file(filp);
    struct address_space *mapping = filp->f_mapping;
    struct inode *inode = mapping->host;
    unsigned long index = (unsigned long)(*ppos >> huge_page_shift(h));
    unsigned long offset = (unsigned long)(*ppos & ~huge_page_mask(h));
    unsigned long end_index;
    loff_t isize;
    ssize_t retval = 0;

    if (!len)
        return 0;
    if (!access_ok(buf, len))
        return -EFAULT;
    for (;;) {
        struct page *page;
        unsigned long nr, ret;
        isize = i_size_read(inode);
        if (!isize)
            break;
        end_index = (unsigned long)((isize - 1) >> huge_page_shift(h));
        if (index >= end_index) {
            if (index > end_index)
                break;
            nr = (unsigned long)(((isize - 1) & ~huge_page_mask(h)) + 1);
            if (nr <= offset)
                break;
        } else {
            nr = huge_page_size(h);
        }
        nr = nr - offset;
        if (nr > len - (size_t)retval)
            nr = len - (size_t)retval;
        page = find_get_page(mapping, index);
        if (unlikely(page == nullptr)) {
            // A hole reads as zeros.
            ret = nr - clear_user(buf + retval, nr);
        } else {
            ret = hugetlbfs_read_actor(page, offset, buf + retval, nr);
            put_page(page);
        }
        offset += ret;
        retval += (ssize_t)ret;
        if (ret != nr) {
            if (!retval)
                retval = -EFAULT;
            break;
        }
        index += offset >> huge_page_shift(h);
        offset &= ~huge_page_mask(h);
        if ((size_t)retval >= len)
            break;
    }
    if (retval > 0 || offset)
        *ppos = ((loff_t)index << huge_page_shift(h)) + offset;
    return retval;
}

int hugetlbfs_write_begin(struct file *, struct address_space *, loff_t, unsigned, unsigned, struct page **, void **)
{
    return -EINVAL;
}

int hugetlbfs_write_end(struct file *, struct address_space *, loff_t, unsigned, unsigned, struct page *, void *)
{
    BUG();
    return -EINVAL;
}

int hugetlbfs_set_page_dirty(struct page *page)
{
    struct page *head = compound_head(page);
    SetPageDirty(head);
    return 0;
}

int hugetlbfs_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
                           enum migrate_mode)
{
    // The slot moves to the new page and the contents follow.
    spin_lock_irq(&mapping->tree_lock);
    void **pslot = radix_tree_lookup_slot(&mapping->page_tree, page_index(page));
    if (!pslot || *pslot != page) {
        spin_unlock_irq(&mapping->tree_lock);
        return -EAGAIN;
    }
    get_page(newpage);
    newpage->index = page->index;
    newpage->mapping = page->mapping;
    rcu_assign_pointer(*pslot, static_cast<void *>(newpage));
    spin_unlock_irq(&mapping->tree_lock);
    page->mapping = nullptr;
    put_page(page);
    for (unsigned long i = 0; i < pages_per_huge_page(page_hstate(newpage)); i++)
        copy_highpage(newpage + i, page + i);
    if (PageUptodate(page))
        SetPageUptodate(newpage);
    if (PageDirty(page))
        SetPageDirty(newpage);
    return 0;
}

int hugetlbfs_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    struct hugetlbfs_sb_info *sbinfo = HUGETLBFS_SB(dentry->d_sb);
    struct hstate *h = hstate_inode(dentry->d_inode);
    buf->f_type = (s32)HUGETLBFS_MAGIC;
    buf->f_bsize = (s32)huge_page_size(h);
    if (sbinfo) {
        spin_lock(&sbinfo->stat_lock);
        if (sbinfo->spool) {
            spin_lock(&sbinfo->spool->lock);
            long free_pages = sbinfo->spool->max_hpages - sbinfo->spool->used_hpages;
            buf->f_blocks = (u64)sbinfo->spool->max_hpages;
            buf->f_bavail = buf->f_bfree = (u64)free_pages;
            spin_unlock(&sbinfo->spool->lock);
            buf->f_files = (u64)sbinfo->max_inodes;
            buf->f_ffree = (u64)sbinfo->free_inodes;
        }
        spin_unlock(&sbinfo->stat_lock);
    }
    buf->f_namelen = 255;
    return 0;
}

void hugetlbfs_put_super(struct super_block *sb)
{
    struct hugetlbfs_sb_info *sbi = HUGETLBFS_SB(sb);
    if (sbi) {
        sb->s_fs_info = nullptr;
        if (sbi->spool)
            hugepage_put_subpool(sbi->spool);
        kfree(sbi);
    }
}

const struct super_operations hugetlbfs_ops = {
    .alloc_inode = hugetlbfs_alloc_inode,
    .destroy_inode = hugetlbfs_destroy_inode,
    .evict_inode = hugetlbfs_evict_inode,
    .put_super = hugetlbfs_put_super,
    .statfs = hugetlbfs_statfs,
    .show_options = generic_show_options,
};

const struct inode_operations hugetlbfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = hugetlbfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = hugetlbfs_symlink,
    .mkdir = hugetlbfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = hugetlbfs_mknod,
    .rename = simple_rename,
    .setattr = hugetlbfs_setattr,
};

const struct inode_operations hugetlbfs_inode_operations = {
    .setattr = hugetlbfs_setattr,
};

const struct address_space_operations hugetlbfs_aops = {
    .set_page_dirty = hugetlbfs_set_page_dirty,
    .write_begin = hugetlbfs_write_begin,
    .write_end = hugetlbfs_write_end,
    .migratepage = hugetlbfs_migrate_page,
};

int hugetlbfs_fill_super(struct super_block *sb, void *data, int)
{
    save_mount_options(sb, static_cast<char *>(data));
    struct hugetlbfs_config config;
    config.nr_blocks = -1;
    config.nr_inodes = -1;
    config.uid = current_fsuid();
    config.gid = current_fsgid();
    config.mode = 0755;
    config.hstate = default_hstate();
    int ret = hugetlbfs_parse_options(static_cast<char *>(data), &config);
    if (ret)
        return ret;

    auto *sbinfo = static_cast<struct hugetlbfs_sb_info *>(kmalloc(sizeof(struct hugetlbfs_sb_info), GFP_KERNEL_CTX));
    if (!sbinfo)
        return -ENOMEM;
    sb->s_fs_info = sbinfo;
    sbinfo->hstate = config.hstate;
    spin_lock_init(&sbinfo->stat_lock);
    sbinfo->max_inodes = config.nr_inodes;
    sbinfo->free_inodes = config.nr_inodes;
    sbinfo->spool = nullptr;
    if (config.nr_blocks != -1) {
        sbinfo->spool = hugepage_new_subpool(config.nr_blocks);
        if (!sbinfo->spool)
            goto out_free;
    }
    sb->s_maxbytes = HUGETLBFS_MAX_FILESIZE;
    sb->s_blocksize = huge_page_size(config.hstate);
    sb->s_blocksize_bits = (unsigned char)huge_page_shift(config.hstate);
    sb->s_magic = HUGETLBFS_MAGIC;
    sb->s_op = &hugetlbfs_ops;
    sb->s_time_gran = 1;
    sb->s_root = d_make_root(hugetlbfs_get_root(sb, &config));
    if (!sb->s_root)
        goto out_free;
    return 0;
out_free:
    if (sbinfo->spool)
        kfree(sbinfo->spool);
    kfree(sbinfo);
    sb->s_fs_info = nullptr;
    return -ENOMEM;
}

struct dentry *hugetlbfs_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    return mount_nodev(fs_type, flags, data, hugetlbfs_fill_super);
}

struct file_system_type hugetlbfs_fs_type = {
    .name = "hugetlbfs",
    .mount = hugetlbfs_mount,
    .kill_sb = kill_litter_super,
};

int get_hstate_idx(int page_size_log)
{
    if (!page_size_log)
        return (int)default_hstate_idx;
    struct hstate *h = size_to_hstate(1UL << page_size_log);
    if (!h)
        return -1;
    return (int)hstate_index(h);
}

char *hugetlb_dname(struct dentry *dentry, char *buffer, int buflen) { return simple_dname(dentry, buffer, buflen); }

const struct dentry_operations anon_ops = {
    .d_dname = hugetlb_dname,
};

bool can_do_hugetlb_shm()
{
    kgid_t shm_group = make_kgid(&init_user_ns, (gid_t)sysctl_hugetlb_shm_group);
    return capable(CAP_IPC_LOCK) || in_group_p(shm_group);
}

int __init init_hugetlbfs_fs(void)
{
    if (!hugetlb_max_hstate)
        return 0;
    int error = bdi_init(&hugetlbfs_backing_dev_info);
    if (error)
        return error;
    error = -ENOMEM;
    hugetlbfs_inode_cachep =
        kmem_cache_create("hugetlbfs_inode_cache", sizeof(struct hugetlbfs_inode_info), 0, 0, init_once);
    if (!hugetlbfs_inode_cachep)
        goto out2;
    error = register_filesystem(&hugetlbfs_fs_type);
    if (error)
        goto out;
    {
        int i = 0;
        for (unsigned int n = 0; n < hugetlb_max_hstate; n++, i++) {
            struct hstate *h = &hstates[n];
            char buf[50];
            unsigned ps_kb = 1U << (h->order + PAGE_SHIFT - 10);
            snprintf(buf, sizeof(buf), "pagesize=%uK", ps_kb);
            struct vfsmount *mnt = kern_mount_data(&hugetlbfs_fs_type, buf);
            if (IS_ERR(mnt)) {
                pr_err("hugetlbfs: Cannot mount internal hugetlbfs for page size %uK", ps_kb);
                error = (int)PTR_ERR(mnt);
                hugetlbfs_vfsmount[i] = nullptr;
            } else {
                hugetlbfs_vfsmount[i] = mnt;
            }
        }
    }
    if (!IS_ERR_OR_NULL(hugetlbfs_vfsmount[default_hstate_idx]))
        return 0;
    kmem_cache_destroy(hugetlbfs_inode_cachep);
    unregister_filesystem(&hugetlbfs_fs_type);
    hugetlbfs_inode_cachep = nullptr;
    bdi_destroy(&hugetlbfs_backing_dev_info);
    return error;
out:
    kmem_cache_destroy(hugetlbfs_inode_cachep);
out2:
    bdi_destroy(&hugetlbfs_backing_dev_info);
    return error;
}
// After the pool (hugetlb_init, a device initcall) knows its sizes.
device_initcall_sync(init_hugetlbfs_fs);

} // namespace

extern "C" {

const struct file_operations hugetlbfs_file_operations = {
    .llseek = default_llseek,
    .read = hugetlbfs_read,
    .mmap = hugetlbfs_file_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = hugetlb_get_unmapped_area,
};

bool is_file_hugetlbfs(struct file *file) { return file->f_op == &hugetlbfs_file_operations; }

struct hstate *hstate_inode(struct inode *inode)
{
    struct hugetlbfs_sb_info *sbi = HUGETLBFS_SB(inode->i_sb);
    return sbi->hstate;
}

struct hugepage_subpool *subpool_inode(struct inode *inode) { return HUGETLBFS_SB(inode->i_sb)->spool; }

struct file *hugetlb_file_setup(const char *name, size_t size, unsigned long acctflag, struct user_struct **user,
                                int creat_flags, int page_size_log)
{
    struct file *file = static_cast<struct file *>(ERR_PTR(-ENOMEM));
    struct inode *inode;
    struct path path;
    struct super_block *sb;
    struct qstr quick_string;
    struct hstate *hstate;

    int hstate_idx = get_hstate_idx(page_size_log);
    if (hstate_idx < 0)
        return static_cast<struct file *>(ERR_PTR(-ENODEV));
    *user = nullptr;
    if (!hugetlbfs_vfsmount[hstate_idx])
        return static_cast<struct file *>(ERR_PTR(-ENOENT));

    if (creat_flags == HUGETLB_SHMFS_INODE && !can_do_hugetlb_shm()) {
        *user = current_user();
        if (user_shm_lock(size, *user)) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_warn("hugetlbfs: %s (%d): Using mlock ulimits for SHM_HUGETLB is deprecated\n", current->comm,
                        current->pid);
            }
        } else {
            *user = nullptr;
            return static_cast<struct file *>(ERR_PTR(-EPERM));
        }
    }

    sb = hugetlbfs_vfsmount[hstate_idx]->mnt_sb;
    quick_string.name = reinterpret_cast<const unsigned char *>(name);
    quick_string.len = (u32)strlen(name);
    quick_string.hash = 0;
    path.dentry = d_alloc_pseudo(sb, &quick_string);
    if (!path.dentry)
        goto out_shm_unlock;
    d_set_d_op(path.dentry, &anon_ops);
    path.mnt = mntget(hugetlbfs_vfsmount[hstate_idx]);
    file = static_cast<struct file *>(ERR_PTR(-ENOSPC));
    inode = hugetlbfs_get_inode(sb, nullptr, S_IFREG | S_IRWXUGO, 0);
    if (!inode)
        goto out_dentry;
    hstate = hstate_inode(inode);
    file = static_cast<struct file *>(ERR_PTR(-ENOMEM));
    if (hugetlb_reserve_pages(inode, 0, (long)(((size + huge_page_size(hstate) - 1)) >> huge_page_shift(hstate)),
                              nullptr, acctflag))
        goto out_inode;
    d_instantiate(path.dentry, inode);
    inode->i_size = (loff_t)size;
    clear_nlink(inode);
    file = alloc_file(&path, FM_WRITE | FM_READ, &hugetlbfs_file_operations);
    if (IS_ERR(file))
        goto out_dentry; // the inode goes with the dentry
    return file;

out_inode:
    iput(inode);
out_dentry:
    path_put(&path);
out_shm_unlock:
    if (*user) {
        user_shm_unlock(size, *user);
        *user = nullptr;
    }
    return file;
}

} // extern "C"
