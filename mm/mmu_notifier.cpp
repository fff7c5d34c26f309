// MMU notifiers: registration and the notification walks.  Readers walk a
// space's list inside one global SRCU read section (methods may sleep);
// list changes take the space's spinlock; a notifier taken off the list
// by teardown is left unhashed, so that a racing unregistration only
// waits for the SRCU readers.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/mm.h>
#include <tovix/mmu_notifier.h>
#include <tovix/module.h>
#include <tovix/rculist.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/srcu.h>

namespace {

struct srcu_struct mmu_notifier_srcu;

// Calls fn for every notifier of mm inside an SRCU read section.
template <typename Fn> void for_each_notifier(struct mm_struct *mm, Fn fn)
{
    int id = srcu_read_lock(&mmu_notifier_srcu);
    struct mmu_notifier *mn;
    hlist_for_each_entry(mn, &mm->mmu_notifier_mm->list, hlist) fn(mn);
    srcu_read_unlock(&mmu_notifier_srcu, id);
}

int do_mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm, bool take_mmap_sem)
{
    BUG_ON(atomic_read(&mm->mm_users) <= 0);
    struct mmu_notifier_mm *mmu_notifier_mm =
        (struct mmu_notifier_mm *)kmalloc(sizeof(*mmu_notifier_mm), GFP_KERNEL_CTX);
    if (!mmu_notifier_mm)
        return -ENOMEM;
    if (take_mmap_sem)
        down_write(&mm->mmap_sem);
    int ret = mm_take_all_locks(mm);
    if (unlikely(ret))
        goto out_clean;
    if (!mm_has_notifiers(mm)) {
        INIT_HLIST_HEAD(&mmu_notifier_mm->list);
        spin_lock_init(&mmu_notifier_mm->lock);
        mm->mmu_notifier_mm = mmu_notifier_mm;
        mmu_notifier_mm = nullptr;
    }
    // The notifier keeps the record alive until it is unregistered.
    atomic_inc(&mm->mm_count);
    spin_lock(&mm->mmu_notifier_mm->lock);
    hlist_add_head(&mn->hlist, &mm->mmu_notifier_mm->list);
    spin_unlock(&mm->mmu_notifier_mm->lock);
    mm_drop_all_locks(mm);
out_clean:
    if (take_mmap_sem)
        up_write(&mm->mmap_sem);
    kfree(mmu_notifier_mm);
    return ret;
}

} // namespace

extern "C" {

int mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm)
{
    return do_mmu_notifier_register(mn, mm, true);
}

int __mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm)
{
    return do_mmu_notifier_register(mn, mm, false);
}

void mmu_notifier_unregister(struct mmu_notifier *mn, struct mm_struct *mm)
{
    BUG_ON(atomic_read(&mm->mm_count) <= 0);
    if (!hlist_unhashed(&mn->hlist)) {
        int id = srcu_read_lock(&mmu_notifier_srcu);
        if (mn->ops->release)
            mn->ops->release(mn, mm);
        srcu_read_unlock(&mmu_notifier_srcu, id);
        spin_lock(&mm->mmu_notifier_mm->lock);
        // Teardown may have unlinked it between the test and the lock.
        if (!hlist_unhashed(&mn->hlist))
            hlist_del_rcu(&mn->hlist);
        spin_unlock(&mm->mmu_notifier_mm->lock);
    }
    // No method of mn may still run when the caller frees it.
    synchronize_srcu(&mmu_notifier_srcu);
    BUG_ON(atomic_read(&mm->mm_count) <= 0);
    mmdrop(mm);
}

void __mmu_notifier_release(struct mm_struct *mm)
{
    for_each_notifier(mm, [mm](struct mmu_notifier *mn) {
        if (mn->ops->release)
            mn->ops->release(mn, mm);
    });
    spin_lock(&mm->mmu_notifier_mm->lock);
    while (mm->mmu_notifier_mm->list.first) {
        struct mmu_notifier *mn = hlist_entry(mm->mmu_notifier_mm->list.first, struct mmu_notifier, hlist);
        // Unhashed: a later unregistration sees it is done and only waits.
        hlist_del_rcu(&mn->hlist);
    }
    spin_unlock(&mm->mmu_notifier_mm->lock);
    // An unregistration's release that already started must finish
    // before the teardown frees what it may look at.
    synchronize_srcu(&mmu_notifier_srcu);
}

int __mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long address)
{
    int young = 0;
    for_each_notifier(mm, [&](struct mmu_notifier *mn) {
        if (mn->ops->clear_flush_young)
            young |= mn->ops->clear_flush_young(mn, mm, address);
    });
    return young;
}

int __mmu_notifier_test_young(struct mm_struct *mm, unsigned long address)
{
    int young = 0;
    for_each_notifier(mm, [&](struct mmu_notifier *mn) {
        if (!young && mn->ops->test_young)
            young = mn->ops->test_young(mn, mm, address);
    });
    return young;
}

void __mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte)
{
    for_each_notifier(mm, [&](struct mmu_notifier *mn) {
        if (mn->ops->change_pte)
            mn->ops->change_pte(mn, mm, address, pte);
    });
}

void __mmu_notifier_invalidate_page(struct mm_struct *mm, unsigned long address)
{
    for_each_notifier(mm, [&](struct mmu_notifier *mn) {
        if (mn->ops->invalidate_page)
            mn->ops->invalidate_page(mn, mm, address);
    });
}

void __mmu_notifier_invalidate_range_start(struct mm_struct *mm, unsigned long start, unsigned long end)
{
    for_each_notifier(mm, [&](struct mmu_notifier *mn) {
        if (mn->ops->invalidate_range_start)
            mn->ops->invalidate_range_start(mn, mm, start, end);
    });
}

void __mmu_notifier_invalidate_range_end(struct mm_struct *mm, unsigned long start, unsigned long end)
{
    for_each_notifier(mm, [&](struct mmu_notifier *mn) {
        if (mn->ops->invalidate_range_end)
            mn->ops->invalidate_range_end(mn, mm, start, end);
    });
}

void __mmu_notifier_mm_destroy(struct mm_struct *mm)
{
    BUG_ON(mm->mmu_notifier_mm->list.first);
    kfree(mm->mmu_notifier_mm);
    mm->mmu_notifier_mm = nullptr;
}

} // extern "C"

namespace {

int mmu_notifier_init(void)
{
    return init_srcu_struct(&mmu_notifier_srcu);
}

} // namespace

subsys_initcall(mmu_notifier_init);
