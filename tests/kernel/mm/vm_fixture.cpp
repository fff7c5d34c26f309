// The shared address-space fixture (see vm_fixture.h).
#include "vm_fixture.h"

#include <tovix/backing-dev.h>

#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/mmu_context.h>
#include <tovix/pagemap.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/writeback.h>
#include <uapi/tovix/mman.h>

int vm_space_begin(struct vm_test_space *s)
{
    s->mm = mm_alloc();
    if (!s->mm)
        return -ENOMEM;
    arch_pick_mmap_layout(s->mm);
    use_mm(s->mm);
    return 0;
}

void vm_space_end(struct vm_test_space *s)
{
    if (!s->mm)
        return;
    // The thread's counter deltas belong to this space.
    sync_mm_rss(s->mm);
    unuse_mm(s->mm);
    mmput(s->mm);
    s->mm = nullptr;
}

int vm_space_begin_case(ktest *t, struct vm_test_space *s)
{
    int err = vm_space_begin(s);
    if (err)
        KT_EXPECT(t, !"no test address space");
    return err;
}

namespace {

vm_fixture_file *fixture_of(struct vm_area_struct *vma)
{
    return container_of(vma->vm_file, vm_fixture_file, file);
}

int fixture_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    vm_fixture_file *f = fixture_of(vma);
    atomic_inc(&f->faults);
    if (f->fault_hook) {
        int ret = f->fault_hook(f, vma, vmf);
        if (ret)
            return ret;
    }
    if (vmf->pgoff >= f->nr_pages)
        return FAULT_RES_SIGBUS;
    struct page *page = f->pages[vmf->pgoff];
    get_page(page);
    lock_page(page);
    vmf->page = page;
    return FAULT_RES_LOCKED;
}

int fixture_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    vm_fixture_file *f = fixture_of(vma);
    atomic_inc(&f->mkwrites);
    if (f->mkwrite_hook) {
        int ret = f->mkwrite_hook(f, vma, vmf);
        if (ret)
            return ret;
    }
    struct page *page = vmf->page;
    lock_page(page);
    if (page->mapping != f->inode.i_mapping) {
        unlock_page(page);
        return FAULT_RES_NOPAGE;
    }
    return FAULT_RES_LOCKED;
}

int fixture_mmap(struct file *file, struct vm_area_struct *vma)
{
    vma->vm_ops = &container_of(file, vm_fixture_file, file)->vm_ops;
    return 0;
}

// The file's pages stay in memory: dirtying one only sets its bit, as on
// ramfs, on a device that neither counts nor writes back.
struct address_space_operations fixture_aops;

} // namespace

int vm_fixture_file_init(struct vm_fixture_file *f, unsigned int nr_pages)
{
    memset(f, 0, sizeof(*f));
    if (nr_pages > VM_FIXTURE_MAX_PAGES)
        return -EINVAL;
    struct address_space *mapping = &f->inode.i_data;
    mapping->host = &f->inode;
    mapping->i_mmap = RB_ROOT;
    INIT_LIST_HEAD(&mapping->i_mmap_nonlinear);
    mutex_init(&mapping->i_mmap_mutex);
    mapping->flags = GFP_HIGHUSER_MOVABLE_CTX;
    fixture_aops.set_page_dirty = __set_page_dirty_no_writeback;
    mapping->a_ops = &fixture_aops;
    mapping->backing_dev_info = &noop_backing_dev_info;
    f->inode.i_mode = 0100644; // a regular file
    f->inode.i_mapping = mapping;
    f->fops.mmap = fixture_mmap;
    f->vm_ops.fault = fixture_fault;
    f->vm_ops.page_mkwrite = fixture_page_mkwrite;
    f->file.f_inode = &f->inode;
    f->file.f_op = &f->fops;
    f->file.f_mapping = mapping;
    f->file.f_mode = FM_READ | FM_WRITE;
    f->file.f_flags = 2; // opened read-write
    atomic_long_set(&f->file.f_count, 1);
    for (unsigned int p = 0; p < nr_pages; p++) {
        struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE_CTX);
        if (!page) {
            vm_fixture_file_destroy(f);
            return -ENOMEM;
        }
        void *kaddr = kmap_atomic(page);
        memset(kaddr, vm_fixture_byte(p), PAGE_SIZE);
        kunmap_atomic(kaddr);
        page->mapping = mapping;
        page->index = p;
        SetPageUptodate(page);
        f->pages[p] = page;
        f->nr_pages = p + 1;
        mapping->nrpages++;
    }
    return 0;
}

void vm_fixture_file_destroy(struct vm_fixture_file *f)
{
    for (unsigned int p = 0; p < f->nr_pages; p++) {
        struct page *page = f->pages[p];
        page->mapping = nullptr;
        ClearPageUptodate(page);
        ClearPageDirty(page);
        ClearPageReferenced(page);
        put_page(page);
        f->pages[p] = nullptr;
    }
    f->nr_pages = 0;
    f->inode.i_data.nrpages = 0;
}

unsigned long vm_fixture_mmap(struct vm_fixture_file *f, unsigned long addr, unsigned long len,
                              unsigned long prot, unsigned long flags, unsigned long pgoff)
{
    return vm_mmap(&f->file, addr, len, prot, flags, pgoff << PAGE_SHIFT);
}

bool vm_fixture_page_intact(struct vm_fixture_file *f, unsigned int p)
{
    const unsigned char *kaddr = (const unsigned char *)kmap_atomic(f->pages[p]);
    bool intact = true;
    for (unsigned int i = 0; i < PAGE_SIZE && intact; i++)
        intact = kaddr[i] == vm_fixture_byte(p);
    kunmap_atomic((void *)kaddr);
    return intact;
}

int vm_fixture_begin(ktest *t, struct vm_fixture_file *f, unsigned int nr_pages, struct vm_test_space *s)
{
    if (vm_fixture_file_init(f, nr_pages)) {
        KT_EXPECT(t, !"no fixture file");
        return -ENOMEM;
    }
    if (vm_space_begin_case(t, s)) {
        vm_fixture_file_destroy(f);
        return -ENOMEM;
    }
    return 0;
}

void vm_fixture_end(struct vm_fixture_file *f, struct vm_test_space *s)
{
    vm_space_end(s);
    vm_fixture_file_destroy(f);
}

int vm_read_user_byte(unsigned long addr)
{
    unsigned char b;
    return copy_from_user(&b, (const void *)addr, 1) ? -1 : b;
}

bool vm_write_user_byte(unsigned long addr, unsigned char b) { return copy_to_user((void *)addr, &b, 1) == 0; }

unsigned long vm_map_anon(unsigned long addr, unsigned long len, unsigned long prot, unsigned long extra)
{
    return vm_mmap(nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | extra, 0);
}

pte_t vm_entry_of(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (pgd_none(*pgd))
        return __pte(0);
    pmd_t *pmd = pmd_offset(pgd, addr);
    if (pmd_none(*pmd))
        return __pte(0);
    pte_t *pte = pte_offset_map(pmd, addr);
    pte_t v = *pte;
    pte_unmap(pte);
    return v;
}

struct page *vm_page_of(struct mm_struct *mm, unsigned long addr)
{
    pte_t e = vm_entry_of(mm, addr);
    return pte_present(e) && !pte_special(e) ? pte_page(e) : nullptr;
}
