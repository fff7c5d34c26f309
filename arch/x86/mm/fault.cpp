// The page-fault handler, kernel-address half: a vmalloc mapping this
// page directory lacks, a stale translation, an instruction with an
// exception-table fixup, or an oops.  Faults on user addresses need
// address spaces (the process and VM work); until tasks have their own,
// every task is a kernel thread and such a fault ends like any other
// kernel fault without a mapping.
//
// Also here: copying kernel page-directory entries into every address
// space (__oflux_pin_range_globally), which the shared kernel
// middle-level table makes a walk over an always empty list.
//
#include <tovix/bug.h>
#include <tovix/cred.h>
#include <tovix/extable.h>
#include <tovix/highmem.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>
#include <tovix/bootmem.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/stacktrace.h>
#include <tovix/x86/thread_info.h>
#include <tovix/x86/traps.h>
#include <tovix/oflux.h>

extern "C" {

DEFINE_SPINLOCK(pgd_lock);
LIST_HEAD(pgd_list);
int show_unhandled_signals = 1;

} // extern "C"

namespace {

constexpr int kSigBus = 7;
constexpr int kSigKill = 9;
constexpr int kSigSegv = 11;
constexpr int SEGV_MAPERR = 0x30001;
constexpr unsigned long kStackEndMagic = 0x57ac6e9d;

// The current task's own address space: none until processes exist.
struct mm_struct *current_own_mm() { return nullptr; }

thread_info *current_thread_info_sp()
{
    unsigned long sp;
    __asm__("movl %%esp, %0" : "=r"(sp));
    return reinterpret_cast<thread_info *>(sp & ~(THREAD_SIZE - 1ul));
}

pgd_t *current_pgd() { return (pgd_t *)__va(read_cr3() & ~0x1ful); }

bool low_pfn(unsigned long pfn) { return pfn < max_low_pfn; }

int spurious_fault_check(unsigned long error_code, u64 entry)
{
    if ((error_code & PF_WRITE) && !(entry & _PAGE_RW))
        return 0;
    if ((error_code & PF_INSTR) && (entry & _PAGE_NX))
        return 0;
    return 1;
}

// Gives pgd the kernel middle-level entry of address that init_mm has;
// null when init_mm has none either.
pmd_t *vmalloc_sync_one(pgd_t *pgd, unsigned long address)
{
    pgd_t *pgd_k = pgd_offset_k(address);
    if (!pgd_present(*pgd_k))
        return nullptr;
    pmd_t *pmd_k = pmd_offset(pgd_k, address);
    if (!pmd_present(*pmd_k))
        return nullptr;
    pgd += pgd_index(address);
    pmd_t *pmd = pmd_offset(pgd, address);
    if (!pmd_present(*pmd))
        set_64bit(&pmd->pmd, pmd_k->pmd);
    else
        BUG_ON(pmd_pfn(*pmd) != pmd_pfn(*pmd_k));
    return pmd_k;
}

// An instruction byte read that survives a fault.
bool read_instruction_byte(unsigned long addr, unsigned char *byte)
{
    return probe_kernel_read(byte, (const void *)addr, 1) == 0;
}

// One byte of the faulting instruction: true to go on to the next byte
// (a prefix), false to stop; *prefetch set when it is a prefetch.
bool check_prefetch_opcode(unsigned long instr, unsigned char opcode, int *prefetch)
{
    unsigned char hi = opcode & 0xf0, lo = opcode & 0x0f;
    switch (hi) {
    case 0x20:
    case 0x30:
        // The segment-override prefixes 0x26, 0x2e, 0x36, 0x3e.
        return (lo & 7) == 6;
    case 0x60:
        // 0x64-0x67: segment, operand and address-size prefixes.
        return (lo & 0xc) == 4;
    case 0xf0:
        // lock, repne, rep.
        return lo == 0 || lo == 2 || lo == 3;
    case 0x00:
        if (opcode == 0x0f) {
            unsigned char next;
            if (read_instruction_byte(instr, &next))
                *prefetch = next == 0x0d || next == 0x18;
        }
        return false;
    default:
        return false;
    }
}

// Some processors report faults on prefetch instructions; those are
// retried, never reported.
int is_prefetch(struct pt_regs *regs, unsigned long error_code, unsigned long)
{
    if (error_code & PF_INSTR)
        return 0;
    if (user_mode_vm(regs)) {
        NOT_BUILT("convert_ip_to_linear (user code segments)");
        return 0;
    }
    unsigned long instr = regs->ip;
    unsigned long max_instr = instr + 15;
    int prefetch = 0;
    while (instr < max_instr) {
        unsigned char opcode;
        if (!read_instruction_byte(instr, &opcode))
            break;
        instr++;
        if (!check_prefetch_opcode(instr, opcode, &prefetch))
            break;
    }
    return prefetch;
}

// The entry the current page directory holds for address (a 2 MiB page's
// middle-level entry or a last-level one), or 0.
u64 current_entry(unsigned long address)
{
    pgd_t *pgd = current_pgd() + pgd_index(address);
    if (!pgd_present(*pgd))
        return 0;
    pmd_t *pmd = pmd_offset(pgd, address);
    if (!pmd_present(*pmd) || pmd_large(*pmd))
        return pmd_val(*pmd);
    return pte_val(*pte_offset_kernel(pmd, address));
}

void no_context(struct pt_regs *regs, unsigned long error_code, unsigned long address, int signal, int si_code)
{
    (void)si_code;
    if (fixup_exception(regs)) {
        if (in_interrupt())
            return;
        if (current_thread_info_sp()->sig_on_uaccess_error && signal)
            NOT_BUILT("force_sig_info_fault (signal on a failed user access)");
        return;
    }
    if (is_prefetch(regs, error_code, address))
        return;

    unsigned long flags = oops_begin();
    if (oops_may_print()) {
        if (error_code & PF_INSTR) {
            u64 entry = current_entry(address);
            if ((entry & (_PAGE_PRESENT | _PAGE_PROTNONE)) && (entry & _PAGE_NX)) {
                printk(KERN_CRIT "kernel tried to execute NX-protected page - exploit attempt? (uid: %d)\n",
                       (int)from_kuid(&init_user_ns, current_uid()));
            }
        }
        printk(KERN_ALERT "BUG: unable to handle kernel ");
        if (address < PAGE_SIZE)
            printk(KERN_CONT "NULL pointer dereference");
        else
            printk(KERN_CONT "paging request");
        printk(KERN_CONT " at %p\n", (void *)address);
        printk(KERN_ALERT "IP:");
        printk_address(regs->ip);
        dump_pagetable(address);
    }

    task_struct *tsk = current;
    if (tsk != &init_task) {
        const unsigned long *magic = (const unsigned long *)((thread_info *)tsk->stack + 1);
        if (*magic != kStackEndMagic)
            printk(KERN_EMERG "Thread overran stack, or stack corrupted\n");
    }
    tsk->thread.cr2 = address;
    tsk->thread.trap_nr = X86_TRAP_PF;
    tsk->thread.error_code = error_code;
    int sig = kSigKill;
    if (__die("Oops", regs, (long)error_code))
        sig = 0;
    printk(KERN_DEFAULT "CR2: %016lx\n", address);
    oops_end(flags, regs, sig);
}

void __bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address, int si_code)
{
    if (!(error_code & PF_USER)) {
        no_context(regs, error_code, address, kSigSegv, si_code);
        return;
    }
    // No user program runs yet.
    NOT_BUILT_HALT("SIGSEGV delivery for user-mode page faults");
}

void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
    __bad_area_nosemaphore(regs, error_code, address, SEGV_MAPERR);
}

void pgtable_bad(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
    unsigned long flags = oops_begin();
    printk(KERN_ALERT "%s: Corrupted page table at address %lx\n", current->comm, address);
    dump_pagetable(address);
    current->thread.trap_nr = X86_TRAP_PF;
    current->thread.error_code = error_code;
    int sig = kSigKill;
    if (__die("Bad pagetable", regs, (long)error_code))
        sig = 0;
    oops_end(flags, regs, sig);
}

} // namespace

extern "C" {

int vmalloc_fault(unsigned long address)
{
    if (address < VMALLOC_START || address >= VMALLOC_END)
        return -1;
    WARN_ON_ONCE(in_nmi());
    pmd_t *pmd_k = vmalloc_sync_one(current_pgd(), address);
    if (!pmd_k)
        return -1;
    if (pmd_large(*pmd_k))
        return 0;
    return pte_present(*pte_offset_kernel(pmd_k, address)) ? 0 : -1;
}

int spurious_fault(unsigned long error_code, unsigned long address)
{
    if (error_code & (PF_USER | PF_RSVD))
        return 0;
    pgd_t *pgd = pgd_offset_k(address);
    if (!pgd_present(*pgd))
        return 0;
    if ((pgd_val(*pgd) & (_PAGE_PRESENT | _PAGE_PSE)) == (_PAGE_PRESENT | _PAGE_PSE))
        return spurious_fault_check(error_code, pgd_val(*pgd));
    pmd_t *pmd = pmd_offset(pgd, address);
    if (!pmd_present(*pmd))
        return 0;
    if (pmd_large(*pmd))
        return spurious_fault_check(error_code, pmd_val(*pmd));
    pte_t *pte = pte_offset_kernel(pmd, address);
    if (!pte_present(*pte))
        return 0;
    if (!spurious_fault_check(error_code, pte_val(*pte)))
        return 0;
    // The last level allows the access; a middle level that forbids it
    // is a page-table bug, not a stale translation.
    int ret = spurious_fault_check(error_code, pmd_val(*pmd));
    WARN_ONCE(!ret, "PMD has incorrect permission bits\n");
    return ret;
}

void dump_pagetable(unsigned long address)
{
    pgd_t *pgd = current_pgd() + pgd_index(address);
    printk(KERN_DEFAULT "*pdpt = %016llx ", pgd_val(*pgd));
    if (!low_pfn((unsigned long)(pgd_val(*pgd) >> PAGE_SHIFT)) || !pgd_present(*pgd))
        goto out;
    {
        pmd_t *pmd = pmd_offset(pgd, address);
        printk(KERN_CONT "*pde = %0*llx ", (int)sizeof(pmd_val(*pmd)) * 2, pmd_val(*pmd));
        if (!low_pfn(pmd_pfn(*pmd)) || !pmd_present(*pmd) || pmd_large(*pmd))
            goto out;
        pte_t *pte = pte_offset_kernel(pmd, address);
        printk(KERN_CONT "*pte = %0*llx ", (int)sizeof(pte_val(*pte)) * 2, pte_val(*pte));
    }
out:
    printk(KERN_CONT "\n");
}

void __do_page_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
    // A head domain keeps taking interrupts while the root domain handles
    // the fault.
    if (oflux_head_domain != &oflux_root)
        hard_local_irq_enable();

    if (address >= PAGE_OFFSET) {
        // No kprobes exist, so none can claim the fault.
        if (!(error_code & (PF_RSVD | PF_USER | PF_PROT)) && vmalloc_fault(address) >= 0)
            return;
        if (spurious_fault(error_code, address))
            return;
        bad_area_nosemaphore(regs, error_code, address);
        return;
    }

    if (error_code & PF_RSVD) {
        pgtable_bad(regs, error_code, address);
        return;
    }
    struct mm_struct *mm = current_own_mm();
    if (in_atomic() || !mm) {
        bad_area_nosemaphore(regs, error_code, address);
        return;
    }
    NOT_BUILT_HALT("handle_mm_fault (faults on user address spaces)");
}

int do_page_fault(struct pt_regs *regs, unsigned long error_code)
{
    // The pipeline sees the fault first and keeps CR2 in __oflux_cr2
    // before anything (a nested fault, an NMI) can overwrite it.
    unsigned long hw_if = regs->flags & X86_EFLAGS_IF;
    unsigned long flags;
    int ret = __oflux_trap_prologue(regs, X86_TRAP_PF, &flags);
    if (ret > 0)
        return 1;
    // A fault in code running with hardware interrupts off returns with
    // them off, whatever the root stage's state.
    if (!hw_if)
        regs->flags &= ~X86_EFLAGS_IF;

    __do_page_fault(regs, error_code, this_cpu_read(__oflux_cr2));

    if (ret == 0) {
        unsigned long hw = hard_local_irq_save();
        __oflux_restore_root_nosync(flags);
        hard_local_irq_restore(hw);
    }
    return 0;
}

void __oflux_pin_range_globally(unsigned long start, unsigned long end)
{
    unsigned long addr = start;
    while (addr < end) {
        unsigned long next = (addr & ~(PGDIR_SIZE - 1)) + PGDIR_SIZE;
        if (next == 0 || next > end)
            next = end;
        unsigned long flags;
        spin_lock_irqsave(&pgd_lock, flags);
        struct page *page;
        list_for_each_entry(page, &pgd_list, lru)
            vmalloc_sync_one((pgd_t *)page_address(page), addr);
        spin_unlock_irqrestore(&pgd_lock, flags);
        addr = next;
    }
}

void vmalloc_sync_all(void)
{
    // Every page directory shares the kernel's middle-level table: there
    // is nothing to copy.
}

} // extern "C"
