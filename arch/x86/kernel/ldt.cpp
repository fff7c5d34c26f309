// The architecture part of an address space: its local descriptor table,
// which programs fill through modify_ldt.
//
// The table grows in whole pages of 512 entries and never shrinks while
// the space lives.  Its pointer is published before its size, each with a
// full barrier, so a CPU that reads the size never loads a table shorter
// than that.  The context's mutex orders readers and writers of one space;
// every CPU running the space picks up a grown table through a cross-CPU
// call, and each context switch loads the next space's table.  Fork copies
// the parent's table; exec starts a space without one.  The vDSO base is
// left as it is: fork's copy keeps the parent's mapping, a fresh space for
// exec starts zeroed.
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/mm_types.h>
#include <tovix/mmu_context.h>
#include <tovix/mutex.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/ldt.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/processor.h>
#include <uapi/tovix/ldt.h>

namespace {

constexpr int kEntriesPerPage = PAGE_SIZE / LDT_ENTRY_SIZE;
constexpr unsigned long kReadMax = 65536;
constexpr unsigned long kDefaultLdtBytes = 5 * LDT_ENTRY_SIZE;
// A system descriptor of type LDT, present, privilege 0.
constexpr u32 kDescLdt = 0x82;

desc_struct *alloc_table(int entries)
{
    unsigned long bytes = (unsigned long)entries * LDT_ENTRY_SIZE;
    if (bytes > PAGE_SIZE)
        return (desc_struct *)vmalloc(bytes);
    return (desc_struct *)kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);
}

void free_table(desc_struct *ldt, int entries)
{
    if ((unsigned long)entries * LDT_ENTRY_SIZE > PAGE_SIZE)
        vfree(ldt);
    else
        kfree(ldt);
}

// Callers keep preemption disabled.
void load_ldt_on_this_cpu(const mm_context_t *pc)
{
    int size = READ_ONCE(pc->size);
    if (!size) {
        __asm__ __volatile__("lldt %w0" ::"q"(0));
        return;
    }
    unsigned long base = (unsigned long)READ_ONCE(pc->ldt);
    unsigned long limit = (unsigned long)size * LDT_ENTRY_SIZE - 1;
    desc_struct d{(u32)((base & 0xffff) << 16) | (u32)(limit & 0xffff),
                  (u32)(base & 0xff000000) | (u32)(limit & 0xf0000) | (kDescLdt << 8) | (u32)((base >> 16) & 0xff)};
    this_cpu_ptr(&gdt_page)->gdt[GDT_ENTRY_LDT] = d;
    __asm__ __volatile__("lldt %w0" ::"q"(GDT_ENTRY_LDT * 8) : "memory");
}

void flush_ldt(void *info)
{
    auto *mm = static_cast<mm_struct *>(info);
    if (current->active_mm == mm)
        load_ldt_on_this_cpu(&mm->context);
}

// Grows pc's table to hold mincount entries; with reload, every CPU
// running the space loads the new one before the old is freed.
int alloc_ldt(mm_struct *mm, int mincount, bool reload)
{
    mm_context_t *pc = &mm->context;
    int oldsize = pc->size;
    if (mincount <= oldsize)
        return 0;
    mincount = (mincount + kEntriesPerPage - 1) / kEntriesPerPage * kEntriesPerPage;
    desc_struct *newldt = alloc_table(mincount);
    if (!newldt)
        return -ENOMEM;
    desc_struct *oldldt = pc->ldt;
    if (oldsize)
        memcpy(newldt, oldldt, (unsigned long)oldsize * LDT_ENTRY_SIZE);
    memset(newldt + oldsize, 0, (unsigned long)(mincount - oldsize) * LDT_ENTRY_SIZE);
    WRITE_ONCE(pc->ldt, newldt);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    WRITE_ONCE(pc->size, mincount);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (reload) {
        preempt_disable();
        load_ldt_on_this_cpu(pc);
        // Other CPUs on this space must stop using the old table before it
        // goes; the call runs here too, where it reloads harmlessly.
        cpumask mask;
        cpumask_copy(&mask, mm_cpumask(mm));
        cpumask_clear_cpu((unsigned int)raw_smp_processor_id(), &mask);
        if (!cpumask_empty(&mask))
            on_each_cpu_mask(&mask, flush_ldt, mm, true);
        preempt_enable();
    }
    if (oldsize)
        free_table(oldldt, oldsize);
    return 0;
}

long read_ldt(void __user *ptr, unsigned long bytecount)
{
    mm_struct *mm = current->mm;
    if (!mm->context.size)
        return 0;
    if (bytecount > kReadMax)
        bytecount = kReadMax;
    mutex_lock(&mm->context.lock);
    unsigned long size = (unsigned long)mm->context.size * LDT_ENTRY_SIZE;
    if (size > bytecount)
        size = bytecount;
    int err = copy_to_user(ptr, mm->context.ldt, size) ? -EFAULT : 0;
    mutex_unlock(&mm->context.lock);
    if (err)
        return err;
    if (size != bytecount && clear_user((char __user *)ptr + size, bytecount - size))
        return -EFAULT;
    return (long)bytecount;
}

// The default table: nothing in it.
long read_default_ldt(void __user *ptr, unsigned long bytecount)
{
    if (bytecount > kDefaultLdtBytes)
        bytecount = kDefaultLdtBytes;
    if (clear_user(ptr, bytecount))
        return -EFAULT;
    return (long)bytecount;
}

long write_ldt(void __user *ptr, unsigned long bytecount, bool oldmode)
{
    if (bytecount != sizeof(user_desc))
        return -EINVAL;
    user_desc info;
    if (copy_from_user(&info, ptr, sizeof(info)))
        return -EFAULT;
    if (info.entry_number >= LDT_ENTRIES)
        return -EINVAL;
    // Conforming code would run user code at the privilege of its caller.
    if (info.contents == 3 && (oldmode || !info.seg_not_present))
        return -EINVAL;

    mm_struct *mm = current->mm;
    mutex_lock(&mm->context.lock);
    long err = 0;
    if (info.entry_number >= (unsigned int)mm->context.size)
        err = alloc_ldt(mm, (int)info.entry_number + 1, true);
    if (!err) {
        desc_struct d{0, 0};
        if (!(info.base_addr == 0 && info.limit == 0 && (oldmode || LDT_empty(&info)))) {
            d = fill_ldt(&info);
            if (oldmode)
                d.b &= ~(1u << 20); // no available-for-software bit
        }
        // The processor may be setting the accessed bit of this entry on
        // another CPU; two halves written in order leave no mixed entry
        // that is present with the wrong base (the high half goes last).
        desc_struct *slot = &mm->context.ldt[info.entry_number];
        WRITE_ONCE(slot->b, 0);
        WRITE_ONCE(slot->a, d.a);
        WRITE_ONCE(slot->b, d.b);
    }
    mutex_unlock(&mm->context.lock);
    return err;
}

} // namespace

extern "C" {

void load_LDT(mm_context_t *pc)
{
    preempt_disable();
    load_ldt_on_this_cpu(pc);
    preempt_enable();
}

void load_LDT_nolock(mm_context_t *pc) { load_ldt_on_this_cpu(pc); }

long sys_modify_ldt(int func, void __user *ptr, unsigned long bytecount)
{
    switch (func) {
    case 0:
        return read_ldt(ptr, bytecount);
    case 1:
        return write_ldt(ptr, bytecount, true);
    case 2:
        return read_default_ldt(ptr, bytecount);
    case 0x11:
        return write_ldt(ptr, bytecount, false);
    default:
        return -ENOSYS;
    }
}

unsigned long user_ip_linear(struct task_struct *child, const struct pt_regs *regs)
{
    unsigned long addr = regs->ip;
    unsigned int seg = regs->cs & 0xffff;
    if (regs->flags & X86_EFLAGS_VM)
        return ((unsigned long)seg << 4) + (addr & 0xffff);
    // Bit 2 of a selector picks the LDT.
    if (!(seg & 4))
        return addr;
    mm_context_t *pc = &child->mm->context;
    unsigned int idx = seg >> 3;
    mutex_lock(&pc->lock);
    if (idx >= (unsigned int)pc->size) {
        addr = ~0ul;
    } else {
        desc_struct d = pc->ldt[idx];
        // D clear: a 16-bit segment, whose IP is 16 bits wide.
        if (!(d.b & (1u << 22)))
            addr &= 0xffff;
        addr += get_desc_base(d);
    }
    mutex_unlock(&pc->lock);
    return addr;
}

// Fork's copy of the parent's record still names the parent's table, and
// that says the parent had one; exec's fresh space starts zeroed and gets
// none.
int init_new_context(struct task_struct *, struct mm_struct *mm)
{
    bool parent_has_ldt = mm->context.ldt != nullptr;
    mutex_init(&mm->context.lock);
    mm->context.ldt = nullptr;
    mm->context.size = 0;
    if (!parent_has_ldt)
        return 0;
    mm_struct *old_mm = current->mm;
    int err = 0;
    mutex_lock(&old_mm->context.lock);
    if (old_mm->context.size) {
        err = alloc_ldt(mm, old_mm->context.size, false);
        if (!err)
            memcpy(mm->context.ldt, old_mm->context.ldt, (unsigned long)old_mm->context.size * LDT_ENTRY_SIZE);
    }
    mutex_unlock(&old_mm->context.lock);
    return err;
}

void destroy_context(struct mm_struct *mm)
{
    if (mm->context.size) {
        preempt_disable();
        if (current->active_mm == mm)
            __asm__ __volatile__("lldt %w0" ::"q"(0));
        preempt_enable();
        free_table(mm->context.ldt, mm->context.size);
        mm->context.size = 0;
    }
    mm->context.ldt = nullptr;
}

} // extern "C"
