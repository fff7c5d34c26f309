// The page-fault handler.  Kernel addresses: a vmalloc mapping this page
// directory lacks, a stale translation, an instruction with an
// exception-table fixup, or an oops; mmap_sem is never taken for them.
// User addresses: the area is found (a stack grows down to meet the
// access), the access checked against it and handle_mm_fault fills the
// entry, under mmap_sem held for reading; what cannot be resolved ends in
// SIGSEGV or SIGBUS for a user-mode fault and in the fixup or an oops for
// a kernel-mode one.
//
// Also here: copying kernel page-directory entries into every address
// space (__oflux_pin_range_globally), which the shared kernel
// middle-level table makes a walk over an always empty list.
//
#include <tovix/hugetlb.h>
#include <tovix/bug.h>
#include <tovix/cred.h>
#include <tovix/extable.h>
#include <tovix/highmem.h>
#include <tovix/kprobes.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/oflux.h>
#include <tovix/perf_event.h>
#include <tovix/panic.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/signal_types.h>
#include <tovix/spinlock.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>
#include <tovix/oom.h>
#include <tovix/x86/ldt.h>
#include <tovix/bootmem.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/stacktrace.h>
#include <tovix/x86/thread_info.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/traps.h>
#include <tovix/oflux.h>
#include <tovix/perf_event.h>

extern "C" {

DEFINE_SPINLOCK(pgd_lock);
LIST_HEAD(pgd_list);
int show_unhandled_signals = 1;

} // extern "C"

namespace {

// Fault codes in the kernel's fault class of signal codes.
constexpr int kSegvMaperr = SICLASS_FAULT | SEGV_MAPERR;
constexpr int kSegvAccerr = SICLASS_FAULT | SEGV_ACCERR;
constexpr int kBusAdrerr = SICLASS_FAULT | BUS_ADRERR;
constexpr int kBusMceerrAr = SICLASS_FAULT | BUS_MCEERR_AR;
constexpr unsigned long kStackEndMagic = 0x57ac6e9d;
// Below sp a user stack access may reach this far: 64 KiB for a large
// `enter` frame plus 32 words that `pusha` stores.
constexpr unsigned long kStackReachBelowSp = 65536 + 32 * sizeof(unsigned long);
static_assert(kStackReachBelowSp == 65664);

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
    unsigned long instr = regs->ip;
    if (user_mode_vm(regs)) {
        // User code may run in a segment of its own (LDT, vm86).
        instr = user_ip_linear(current, regs);
        if (instr >= PAGE_OFFSET)
            return 0;
    }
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

void record_fault(struct task_struct *tsk, unsigned long address, unsigned long error_code)
{
    tsk->thread.cr2 = address;
    tsk->thread.error_code = error_code;
    tsk->thread.trap_nr = X86_TRAP_PF;
}

// The least significant valid address bit a poisoned page reports.
short fault_addr_lsb(int fault)
{
    if (fault & FAULT_RES_POISON_HUGE)
        return (short)huge_page_shift(&hstates[fault_res_get_hindex(fault)]);
    if (fault & FAULT_RES_POISON)
        return PAGE_SHIFT;
    return 0;
}

void force_sig_info_fault(int si_signo, int si_code, unsigned long address, struct task_struct *tsk, int fault)
{
    struct siginfo info;
    memset(&info, 0, sizeof(info));
    info.si_signo = si_signo;
    info.si_errno = 0;
    info.si_code = si_code;
    info.si_addr = (void *)address;
    info.si_addr_lsb = fault_addr_lsb(fault);
    force_sig_info(si_signo, &info, tsk);
}

void no_context(struct pt_regs *regs, unsigned long error_code, unsigned long address, int signal, int si_code)
{
    if (fixup_exception(regs)) {
        if (in_interrupt())
            return;
        if (current_thread_info_sp()->sig_on_uaccess_error && signal) {
            record_fault(current, address, error_code | PF_USER);
            force_sig_info_fault(signal, si_code, address, current, 0);
        }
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
    int sig = SIGKILL;
    if (__die("Oops", regs, (long)error_code))
        sig = 0;
    printk(KERN_DEFAULT "CR2: %016lx\n", address);
    oops_end(flags, regs, sig);
}

void __bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address, int si_code)
{
    struct task_struct *tsk = current;
    if (!(error_code & PF_USER)) {
        no_context(regs, error_code, address, SIGSEGV, si_code);
        return;
    }
    local_irq_enable();
    if (is_prefetch(regs, error_code, address))
        return;
    // A user access to kernel memory is a protection fault, whatever
    // the processor said.
    if (address >= TASK_SIZE)
        error_code |= PF_PROT;
    if (show_unhandled_signals && unhandled_signal(tsk, SIGSEGV) && printk_ratelimit()) {
        printk("%s%s[%d]: segfault at %lx ip %p sp %p error %lx", tsk->pid > 1 ? KERN_INFO : KERN_EMERG,
               tsk->comm, tsk->pid, address, (void *)regs->ip, (void *)regs->sp, error_code);
        print_vma_addr(" in ", regs->ip);
        printk(KERN_CONT "\n");
    }
    record_fault(tsk, address, error_code);
    force_sig_info_fault(SIGSEGV, si_code, address, tsk, 0);
}

__cold noinline void bad_area_nosemaphore(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
    __bad_area_nosemaphore(regs, error_code, address, kSegvMaperr);
}

void __bad_area(struct pt_regs *regs, unsigned long error_code, unsigned long address, int si_code)
{
    // The signal is sent without mmap_sem: its delivery may need it.
    up_read(&current->mm->mmap_sem);
    __bad_area_nosemaphore(regs, error_code, address, si_code);
}

__cold noinline void bad_area(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
    __bad_area(regs, error_code, address, kSegvMaperr);
}

__cold noinline void bad_area_access_error(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
    __bad_area(regs, error_code, address, kSegvAccerr);
}

void do_sigbus(struct pt_regs *regs, unsigned long error_code, unsigned long address, int fault)
{
    struct task_struct *tsk = current;
    up_read(&tsk->mm->mmap_sem);
    if (!(error_code & PF_USER)) {
        no_context(regs, error_code, address, SIGBUS, kBusAdrerr);
        return;
    }
    if (is_prefetch(regs, error_code, address))
        return;
    record_fault(tsk, address, error_code);
    int code = kBusAdrerr;
    if (fault & (FAULT_RES_POISON | FAULT_RES_POISON_HUGE)) {
        printk(KERN_ERR "MCE: Killing %s:%d due to hardware memory corruption fault at %lx\n", tsk->comm,
               tsk->pid, address);
        code = kBusMceerrAr;
    }
    force_sig_info_fault(SIGBUS, code, address, tsk, fault);
}

// Called with mmap_sem held; releases it.  The ways a fault fails stay
// out of line: __do_page_fault's own frame is the hot path's.
__cold noinline void mm_fault_error(struct pt_regs *regs, unsigned long error_code, unsigned long address, int fault)
{
    if (fatal_signal_pending(current) && !(error_code & PF_USER)) {
        up_read(&current->mm->mmap_sem);
        no_context(regs, error_code, address, 0, 0);
        return;
    }
    if (fault & FAULT_RES_OOM) {
        up_read(&current->mm->mmap_sem);
        if (!(error_code & PF_USER)) {
            no_context(regs, error_code, address, SIGSEGV, kSegvMaperr);
            return;
        }
        pagefault_out_of_memory();
        return;
    }
    if (fault & (FAULT_RES_SIGBUS | FAULT_RES_POISON | FAULT_RES_POISON_HUGE)) {
        do_sigbus(regs, error_code, address, fault);
        return;
    }
    BUG();
}

// Whether the area allows the access.
bool access_error(unsigned long error_code, struct vm_area_struct *vma)
{
    if (error_code & PF_WRITE)
        return !(vma->vm_flags & VMA_WRITE);
    // A present page refused a read.
    if (error_code & PF_PROT)
        return true;
    return !(vma->vm_flags & (VMA_READ | VMA_WRITE | VMA_EXEC));
}

inline bool smap_violation(unsigned long error_code, struct pt_regs *regs)
{
    // The processor enforces SMAP only once CR4 turns it on, which this
    // kernel does not do yet; a processor that merely offers it must not
    // have kernel accesses to user pages refused.
    if (!boot_cpu_has(X86_FEATURE_SMAP) || !(read_cr4() & X86_CR4_SMAP))
        return false;
    if (error_code & PF_USER)
        return false;
    return user_mode_vm(regs) || !(regs->flags & X86_EFLAGS_AC);
}

// The preemption count without the need-resched bit and the
// preemption-active bit: nonzero in atomic context.
bool faulting_in_atomic(void)
{
    return ((unsigned int)preempt_count() & ~(0x80000000u | 0x200000u)) != 0;
}

__cold noinline void pgtable_bad(struct pt_regs *regs, unsigned long error_code, unsigned long address)
{
    unsigned long flags = oops_begin();
    printk(KERN_ALERT "%s: Corrupted page table at address %lx\n", current->comm, address);
    dump_pagetable(address);
    current->thread.trap_nr = X86_TRAP_PF;
    current->thread.error_code = error_code;
    int sig = SIGKILL;
    if (__die("Bad pagetable", regs, (long)error_code))
        sig = 0;
    oops_end(flags, regs, sig);
}

// A fault in a probe's handler or in its stepped copy goes to kprobes
// first.
static inline bool kprobes_fault(struct pt_regs *regs)
{
    return !user_mode_vm(regs) && kprobe_running() && kprobe_fault_handler(regs, X86_TRAP_PF);
}

// The fault proper, inline in the trap handler do_page_fault (one frame on
// every fault) and behind __do_page_fault for callers that bring their own
// registers and address.
__attribute__((always_inline)) inline void page_fault_body(struct pt_regs *regs, unsigned long error_code,
                                                           unsigned long address)
{
    // A head domain keeps taking interrupts while the root domain handles
    // the fault.
    if (oflux_head_domain != &oflux_root)
        hard_local_irq_enable();

    if (address >= PAGE_OFFSET) {
        if (!(error_code & (PF_RSVD | PF_USER | PF_PROT)) && vmalloc_fault(address) >= 0)
            return;
        if (spurious_fault(error_code, address))
            return;
        if (kprobes_fault(regs))
            return;
        bad_area_nosemaphore(regs, error_code, address);
        return;
    }

    struct task_struct *tsk = current;
    struct mm_struct *mm = tsk->mm;
    if (kprobes_fault(regs))
        return;
    if (error_code & PF_RSVD) {
        pgtable_bad(regs, error_code, address);
        return;
    }
    if (smap_violation(error_code, regs)) {
        bad_area_nosemaphore(regs, error_code, address);
        return;
    }
    if (faulting_in_atomic() || !mm) {
        bad_area_nosemaphore(regs, error_code, address);
        return;
    }

    unsigned int flags = FLT_ALLOW_RETRY | FLT_KILLABLE;
    if (user_mode_vm(regs)) {
        local_irq_enable();
        error_code |= PF_USER;
        flags |= FLT_USER;
    } else if (regs->flags & X86_EFLAGS_IF) {
        local_irq_enable();
    }
    if (error_code & PF_WRITE)
        flags |= FLT_WRITE;
    perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS, 1, regs, address);

    // The kernel may already hold mmap_sem where it faults on a user
    // address: only an access with a fixup may wait for it.
    if (!down_read_trylock(&mm->mmap_sem)) {
        if (!(error_code & PF_USER) && !search_exception_tables(regs->ip)) {
            bad_area_nosemaphore(regs, error_code, address);
            return;
        }
        down_read(&mm->mmap_sem);
    }

    for (;;) {
        struct vm_area_struct *vma = find_vma(mm, address);
        if (!vma) {
            bad_area(regs, error_code, address);
            return;
        }
        if (vma->vm_start > address) {
            if (!(vma->vm_flags & VMA_GROWS_DOWN)) {
                bad_area(regs, error_code, address);
                return;
            }
            if ((error_code & PF_USER) && address + kStackReachBelowSp < regs->sp) {
                bad_area(regs, error_code, address);
                return;
            }
            if (expand_stack(vma, address)) {
                bad_area(regs, error_code, address);
                return;
            }
        }
        if (access_error(error_code, vma)) {
            bad_area_access_error(regs, error_code, address);
            return;
        }

        int fault = handle_mm_fault(mm, vma, address, flags);
        // A retry has already released mmap_sem.
        if ((fault & FAULT_RES_RETRY) && fatal_signal_pending(tsk))
            return;
        if (fault & FAULT_RES_ERROR) {
            mm_fault_error(regs, error_code, address, fault);
            return;
        }
        // Counted on the first attempt only.
        if (flags & FLT_ALLOW_RETRY) {
            if (fault & FAULT_RES_MAJOR) {
                tsk->maj_flt++;
                perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS_MAJ, 1, regs, address);
            } else {
                tsk->min_flt++;
                perf_sw_event(PERF_COUNT_SW_PAGE_FAULTS_MIN, 1, regs, address);
            }
            if (fault & FAULT_RES_RETRY) {
                flags &= ~FLT_ALLOW_RETRY;
                flags |= FLT_TRIED;
                down_read(&mm->mmap_sem);
                continue;
            }
        }
        break;
    }
    // A vm86 program's write to the video window (made read-only for the
    // purpose when it asked): one bit per page for its caller.
    if ((regs->flags & X86_EFLAGS_VM) && address - 0xa0000 < 32 * PAGE_SIZE)
        tsk->thread.screen_bitmap |= 1ul << ((address - 0xa0000) >> PAGE_SHIFT);
    up_read(&mm->mmap_sem);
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
NOKPROBE_SYMBOL(vmalloc_fault);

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
NOKPROBE_SYMBOL(spurious_fault);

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
    page_fault_body(regs, error_code, address);
}
NOKPROBE_SYMBOL(__do_page_fault);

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

    page_fault_body(regs, error_code, this_cpu_read(__oflux_cr2));

    if (ret == 0) {
        unsigned long hw = hard_local_irq_save();
        __oflux_restore_root_nosync(flags);
        hard_local_irq_restore(hw);
    }
    return 0;
}
NOKPROBE_SYMBOL(do_page_fault);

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
