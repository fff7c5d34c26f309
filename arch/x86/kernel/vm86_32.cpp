// Virtual-8086 mode: a 32-bit task runs real-mode code through vm86old and
// vm86.  The call builds its block on its own kernel stack, points sp0 at
// it and leaves through the ordinary return path with VM set, so every
// later entry from vm86 mode builds its frame exactly over the block's
// register image.  The privileged instructions the program may not run
// itself fault here and are emulated against a virtual interrupt flag;
// whatever needs the 32-bit code ends the call with a return code.
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/interrupt.h>
#include <tovix/irqflags.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/spinlock.h>
#include <tovix/uaccess.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/thread_info.h>
#include <tovix/x86/tlbflush.h>
#include <uapi/tovix/vm86.h>

namespace {

// The frame an entry from vm86 mode builds: the ordinary one, then the
// data segments the processor pushes above it.
struct kernel_vm86_regs {
    struct pt_regs pt;
    unsigned short es, __esh;
    unsigned short ds, __dsh;
    unsigned short fs, __fsh;
    unsigned short gs, __gsh;
};
static_assert(sizeof(kernel_vm86_regs) == sizeof(vm86_regs));

// Lives on the vm86 call's kernel stack for the whole stay in vm86 mode;
// sp0 points at `flags`.
struct kernel_vm86_struct {
    struct kernel_vm86_regs regs;
    unsigned long flags;
    unsigned long screen_bitmap;
    unsigned long cpu_type;
    struct revectored_struct int_revectored;
    struct revectored_struct int21_revectored;
    struct vm86plus_info_struct vm86plus;
    struct pt_regs *regs32;
};
static_assert(offsetof(kernel_vm86_struct, flags) == sizeof(vm86_regs));
static_assert(offsetof(kernel_vm86_struct, regs32) == sizeof(vm86plus_struct));

constexpr unsigned long kSafeMask = 0xdd5;   // the flags the program sets itself
constexpr unsigned long kReturnMask = 0xdff; // the flags it is shown
constexpr unsigned long kTF = 0x100, kIF = 0x200, kIOPL = 0x3000, kNT = 0x4000;
constexpr unsigned long kAC = 0x40000, kVIF = 0x80000, kVIP = 0x100000, kID = 0x200000;
constexpr unsigned short kBiosSeg = 0xf000;
constexpr unsigned long kKernelCS = 0x60;
// A real instruction is at most this long, prefixes included.
constexpr int kMaxInsnLen = 15;
// The signals an IRQ owner may ask for: 0, SIGUSR1, SIGUSR2, SIGURG,
// SIGIO and 31.
constexpr unsigned long kAllowedIrqSigs = 0xa0801401;

kernel_vm86_struct *current_block()
{
    return reinterpret_cast<kernel_vm86_struct *>(current->thread.sp0 - offsetof(kernel_vm86_struct, flags));
}

kernel_vm86_regs *kregs(pt_regs *regs) { return reinterpret_cast<kernel_vm86_regs *>(regs); }

unsigned long &vflags() { return current->thread.v86flags; }
unsigned long vmask() { return current->thread.v86mask; }

bool is_revectored(int nr, const revectored_struct *map) { return (map->__map[nr >> 5] >> (nr & 31)) & 1; }

// Points the TSS (and the SYSENTER selector) at the task's current words,
// with hardware interrupts off so that not even the co-kernel sees the
// processor's view differ from the task's.
void reload_sp0(unsigned long sp0, unsigned long sysenter_cs)
{
    unsigned long hw = hard_local_irq_save();
    preempt_disable();
    current->thread.sp0 = sp0;
    current->thread.sysenter_cs = sysenter_cs;
    load_sp0(this_cpu_ptr(&init_tss), &current->thread);
    preempt_enable_no_resched();
    hard_local_irq_restore(hw);
}

__attribute__((noreturn)) void resume_on(void *frame)
{
    __asm__ __volatile__("movl %%edx, %%ebp\n\t"
                         "movl %%eax, %%esp\n\t"
                         "jmp resume_userspace"
                         :
                         : "a"(frame), "d"(current_thread_info())
                         : "memory");
    __builtin_unreachable();
}

} // namespace

extern "C" {

struct pt_regs *save_v86_state(struct pt_regs *regs);
int handle_vm86_trap(struct pt_regs *regs, long error_code, int trapno);
void handle_vm86_fault(struct pt_regs *regs, long error_code);
void release_vm86_irqs(struct task_struct *task);
long sys_vm86old(struct vm86_struct __user *v86);
long sys_vm86(unsigned long cmd, unsigned long arg);

struct pt_regs *save_v86_state(struct pt_regs *regs)
{
    oflux_unstall_root();
    task_struct *tsk = current;
    kernel_vm86_regs *r = kregs(regs);
    kernel_vm86_struct *block = current_block();
    if (!tsk->thread.vm86_info) {
        pr_alert("vm86_32: no vm86_info: BAD\n");
        do_exit(SIGSEGV);
    }
    unsigned long keep = kVIF | tsk->thread.v86mask;
    r->pt.flags = (r->pt.flags & ~keep) | (tsk->thread.v86flags & keep);
    vm86_regs __user *user = &tsk->thread.vm86_info->regs;
    bool bad = copy_to_user(user, r, offsetof(vm86_regs, orig_eax)) ||
               copy_to_user(&user->orig_eax, &r->pt.orig_ax, sizeof(vm86_regs) - offsetof(vm86_regs, orig_eax)) ||
               put_user(tsk->thread.screen_bitmap, &tsk->thread.vm86_info->screen_bitmap);
    if (bad) {
        pr_alert("vm86_32: could not access userspace vm86_info\n");
        do_exit(SIGSEGV);
    }
    pt_regs *regs32 = block->regs32;
    reload_sp0(tsk->thread.saved_sp0, kKernelCS);
    tsk->thread.saved_sp0 = 0;
    regs32->fs = tsk->thread.saved_fs;
    regs32->gs = tsk->thread.saved_gs;
    return regs32;
}

} // extern "C"

namespace {

__attribute__((noreturn)) void return_to_32bit(pt_regs *regs16, int retval)
{
    pt_regs *regs32 = save_v86_state(regs16);
    regs32->ax = (unsigned long)retval;
    resume_on(regs32);
}

void set_IF(pt_regs *regs)
{
    vflags() |= kVIF;
    if (vflags() & kVIP)
        return_to_32bit(regs, VM86_STI);
}
void clear_IF(pt_regs *) { vflags() &= ~kVIF; }
void clear_TF(pt_regs *regs) { regs->flags &= ~kTF; }
void clear_AC(pt_regs *regs) { regs->flags &= ~kAC; }

void set_vflags_long(unsigned long flags, pt_regs *regs)
{
    vflags() = (vflags() & ~vmask()) | (flags & vmask());
    regs->flags = (regs->flags & ~kSafeMask) | (flags & kSafeMask);
    if (flags & kIF)
        set_IF(regs);
    else
        clear_IF(regs);
}

void set_vflags_short(unsigned short flags, pt_regs *regs)
{
    unsigned long m = vmask() & 0xffff;
    vflags() = (vflags() & ~m) | (flags & m);
    regs->flags = (regs->flags & ~kSafeMask) | (flags & kSafeMask);
    if (flags & kIF)
        set_IF(regs);
    else
        clear_IF(regs);
}

unsigned long get_vflags(pt_regs *regs)
{
    unsigned long flags = regs->flags & kReturnMask;
    if (vflags() & kVIF)
        flags |= kIF;
    flags |= kIOPL;
    return flags | (vflags() & vmask());
}

// The program's memory, one byte at a time; any failure is the caller's
// return code 1.
struct real_mem {
    pt_regs *regs;
    bool read(unsigned long addr, unsigned char &v)
    {
        if (get_user(v, reinterpret_cast<const unsigned char __user *>(addr)))
            return_to_32bit(regs, VM86_UNKNOWN);
        return true;
    }
    unsigned long pop(unsigned long base, unsigned short &sp, int bytes)
    {
        unsigned long v = 0;
        for (int i = 0; i < bytes; i++) {
            unsigned char b;
            read(base + (unsigned short)(sp + i), b);
            v |= (unsigned long)b << (8 * i);
        }
        sp = (unsigned short)(sp + bytes);
        return v;
    }
    void push(unsigned long base, unsigned short &sp, unsigned long v, int bytes)
    {
        for (int i = bytes - 1; i >= 0; i--) {
            sp = (unsigned short)(sp - 1);
            if (put_user((unsigned char)(v >> (8 * i)), reinterpret_cast<unsigned char __user *>(base + sp)))
                return_to_32bit(regs, VM86_UNKNOWN);
        }
    }
};

void set_ip(pt_regs *regs, unsigned short ip) { regs->ip = (regs->ip & ~0xfffful) | ip; }
void set_sp(pt_regs *regs, unsigned short sp) { regs->sp = (regs->sp & ~0xfffful) | sp; }

// Reflects interrupt i through the real-mode vector table at linear 0, or
// hands it to the 32-bit code when the program asked for that or the
// vector leads into the BIOS segment.
void do_int(pt_regs *regs, int i, unsigned long ssp, unsigned short sp)
{
    kernel_vm86_struct *block = current_block();
    unsigned short cs = (unsigned short)regs->cs;
    if (cs == kBiosSeg || is_revectored(i, &block->int_revectored) ||
        (i == 0x21 && is_revectored((int)((regs->ax >> 8) & 0xff), &block->int21_revectored)))
        return_to_32bit(regs, VM86_INTx + (i << 8));
    unsigned long vector;
    if (get_user(vector, reinterpret_cast<const unsigned long __user *>((unsigned long)i * 4)))
        return_to_32bit(regs, VM86_INTx + (i << 8));
    if ((vector >> 16) == kBiosSeg)
        return_to_32bit(regs, VM86_INTx + (i << 8));
    unsigned short words[3] = {(unsigned short)get_vflags(regs), cs, (unsigned short)regs->ip};
    for (unsigned short w : words) {
        for (int b = 1; b >= 0; b--) {
            sp = (unsigned short)(sp - 1);
            if (put_user((unsigned char)(w >> (8 * b)), reinterpret_cast<unsigned char __user *>(ssp + sp)))
                return_to_32bit(regs, VM86_INTx + (i << 8));
        }
    }
    set_sp(regs, sp);
    set_ip(regs, (unsigned short)vector);
    regs->cs = vector >> 16;
    clear_TF(regs);
    clear_IF(regs);
    clear_AC(regs);
}

bool dbg_intxx(const vm86plus_info_struct &p, int n) { return (p.vm86dbg_intxxtab[n >> 3] >> (n & 7)) & 1; }

} // namespace

extern "C" {

int handle_vm86_trap(struct pt_regs *regs, long error_code, int trapno)
{
    kernel_vm86_struct *block = current_block();
    if (block->vm86plus.is_vm86pus) {
        if (trapno == 1 || trapno == 3) {
            block->regs32->ax = (unsigned long)(VM86_TRAP + (trapno << 8));
            set_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
            return 0;
        }
        do_int(regs, trapno, (regs->ss & 0xffff) << 4, (unsigned short)regs->sp);
        return 0;
    }
    if (trapno != 1)
        return 1;
    current->thread.trap_nr = (unsigned long)trapno;
    current->thread.error_code = (unsigned long)error_code;
    force_sig(SIGTRAP, current);
    return 0;
}

void handle_vm86_fault(struct pt_regs *regs, long)
{
    kernel_vm86_struct *block = current_block();
    const vm86plus_info_struct &plus = block->vm86plus;
    real_mem mem{regs};
    unsigned short orig_flags = (unsigned short)regs->flags;
    unsigned long csp = (regs->cs & 0xffff) << 4;
    unsigned long ssp = (regs->ss & 0xffff) << 4;
    unsigned short sp = (unsigned short)regs->sp;
    unsigned short ip = (unsigned short)regs->ip;
    bool data32 = false;
    unsigned char opcode = 0;

    for (int len = 0;; len++) {
        // Nothing but prefixes for longer than any instruction may be.
        if (len == kMaxInsnLen)
            return_to_32bit(regs, VM86_UNKNOWN);
        mem.read(csp + ip, opcode);
        ip = (unsigned short)(ip + 1);
        if (opcode == 0x66) {
            data32 = true;
            continue;
        }
        switch (opcode) {
        case 0x67: case 0x2e: case 0x3e: case 0x26: case 0x36: case 0x65: case 0x64: case 0xf2: case 0xf3:
            continue;
        }
        break;
    }
    int width = data32 ? 4 : 2;

    switch (opcode) {
    case 0x9c: // pushf
        mem.push(ssp, sp, get_vflags(regs), width);
        set_sp(regs, sp);
        set_ip(regs, ip);
        break;
    case 0x9d: { // popf
        unsigned long flags = mem.pop(ssp, sp, width);
        set_sp(regs, sp);
        set_ip(regs, ip);
        if (plus.vm86dbg_active && plus.vm86dbg_TFpendig)
            flags |= kTF;
        if (data32)
            set_vflags_long(flags, regs);
        else
            set_vflags_short((unsigned short)flags, regs);
        break;
    }
    case 0xcd: { // int n
        unsigned char n;
        mem.read(csp + ip, n);
        set_ip(regs, (unsigned short)(ip + 1));
        if (plus.vm86dbg_active && dbg_intxx(plus, n))
            return_to_32bit(regs, VM86_INTx + (n << 8));
        do_int(regs, n, ssp, sp);
        return;
    }
    case 0xcf: { // iret
        unsigned long new_ip = mem.pop(ssp, sp, width);
        unsigned long new_cs = mem.pop(ssp, sp, width);
        unsigned long flags = mem.pop(ssp, sp, width);
        set_sp(regs, sp);
        set_ip(regs, (unsigned short)new_ip);
        regs->cs = new_cs & 0xffff;
        if (plus.vm86dbg_active && plus.vm86dbg_TFpendig)
            flags |= kTF;
        if (data32)
            set_vflags_long(flags, regs);
        else
            set_vflags_short((unsigned short)flags, regs);
        break;
    }
    case 0xfa: // cli
        set_ip(regs, ip);
        clear_IF(regs);
        break;
    case 0xfb: // sti
        set_ip(regs, ip);
        set_IF(regs);
        break;
    default:
        return_to_32bit(regs, VM86_UNKNOWN);
    }

    if (plus.force_return_for_pic && (vflags() & (kIF | kVIF)))
        return_to_32bit(regs, VM86_PICRETURN);
    if (orig_flags & kTF)
        handle_vm86_trap(regs, 0, 1);
}

} // extern "C"

namespace {

// Clears the writable bit of the video window's pages, so that the
// page-fault handler sees (and records) every write the program makes.
void mark_screen_rdonly(mm_struct *mm)
{
    down_write(&mm->mmap_sem);
    pgd_t *pgd = pgd_offset(mm, 0xa0000);
    if (pgd_none(*pgd) || pgd_bad(*pgd)) {
        if (!pgd_none(*pgd))
            pgd_clear_bad(pgd);
        up_write(&mm->mmap_sem);
        return;
    }
    pmd_t *pmd = pmd_offset(pud_offset(pgd, 0xa0000), 0xa0000);
    if (pmd_none(*pmd) || pmd_bad(*pmd)) {
        if (!pmd_none(*pmd))
            pmd_clear_bad(pmd);
        up_write(&mm->mmap_sem);
        return;
    }
    spinlock_t *ptl;
    pte_t *pte = pte_offset_map_lock(mm, pmd, 0xa0000, &ptl);
    for (int i = 0; i < 32; i++) {
        if (pte_present(pte[i]))
            set_pte(&pte[i], pte_wrprotect(pte[i]));
    }
    pte_unmap_unlock(pte, ptl);
    up_write(&mm->mmap_sem);
    flush_tlb_current_task();
}

__attribute__((noreturn)) noinline void do_sys_vm86(kernel_vm86_struct *info, task_struct *tsk)
{
    pt_regs *regs32 = info->regs32;
    info->regs.pt.ds = info->regs.pt.es = info->regs.pt.fs = info->regs.pt.gs = 0;
    tsk->thread.v86flags = info->regs.pt.flags;
    info->regs.pt.flags = (info->regs.pt.flags & kSafeMask) | (regs32->flags & ~kSafeMask) | X86_EFLAGS_VM;
    switch (info->cpu_type) {
    case CPU_286:
        tsk->thread.v86mask = 0;
        break;
    case CPU_386:
        tsk->thread.v86mask = kNT | kIOPL;
        break;
    case CPU_486:
        tsk->thread.v86mask = kAC | kNT | kIOPL;
        break;
    default:
        tsk->thread.v86mask = kID | kAC | kNT | kIOPL;
        break;
    }
    regs32->ax = VM86_SIGNAL;
    tsk->thread.saved_sp0 = tsk->thread.sp0;
    tsk->thread.saved_fs = (unsigned int)regs32->fs;
    tsk->thread.saved_gs = (unsigned int)(regs32->gs & 0xffff);
    // SYSENTER from vm86 mode must fault, not enter the kernel.
    reload_sp0(reinterpret_cast<unsigned long>(&info->flags),
               boot_cpu_has(X86_FEATURE_SEP) ? 0 : tsk->thread.sysenter_cs);
    tsk->thread.screen_bitmap = info->screen_bitmap;
    if (info->flags & VM86_SCREEN_BITMAP)
        mark_screen_rdonly(tsk->mm);
    resume_on(&info->regs);
}

// The first 44 bytes go to the frame's registers, the rest from orig_eax
// on after the frame's orig_ax: the two layouts agree from there.
bool copy_vm86_regs_from_user(kernel_vm86_struct *k, const void __user *user, unsigned long extra)
{
    const char __user *u = static_cast<const char __user *>(user);
    constexpr unsigned long head = offsetof(vm86_regs, orig_eax);
    return copy_from_user(&k->regs, u, head) == 0 &&
           copy_from_user(&k->regs.pt.orig_ax, u + head, extra) == 0;
}

long enter_vm86(const void __user *user, bool plus)
{
    task_struct *tsk = current;
    if (tsk->thread.saved_sp0)
        return -EPERM;
    kernel_vm86_struct info;
    unsigned long extra = (plus ? sizeof(vm86plus_struct) : sizeof(vm86_struct)) - offsetof(vm86_regs, orig_eax);
    if (!copy_vm86_regs_from_user(&info, user, extra))
        return -EFAULT;
    if (plus) {
        info.vm86plus.is_vm86pus = 1;
    } else {
        memset(&info.vm86plus, 0, sizeof(info.vm86plus));
    }
    info.regs32 = current_pt_regs();
    tsk->thread.vm86_info = (vm86_struct __user *)user;
    do_sys_vm86(&info, tsk);
}

// ---- Legacy IRQ lines owned by a task.

struct vm86_irq {
    task_struct *tsk;
    int sig;
};
vm86_irq vm86_irqs[16];
int irqbits;
DEFINE_RAW_SPINLOCK(irqbits_lock);
// Serialises requests and frees, so that two tasks cannot both take a line.
DEFINE_MUTEX(vm86_irq_mutex);

bool invalid_vm86_irq(int irq) { return irq < 3 || irq > 15; }

irqreturn_t irq_handler(int irq, void *)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&irqbits_lock, flags);
    task_struct *owner = READ_ONCE(vm86_irqs[irq].tsk);
    if ((irqbits & (1 << irq)) || !owner) {
        raw_spin_unlock_irqrestore(&irqbits_lock, flags);
        return IRQ_NONE;
    }
    irqbits |= 1 << irq;
    if (vm86_irqs[irq].sig)
        send_sig(vm86_irqs[irq].sig, owner, 1);
    disable_irq_nosync((unsigned int)irq);
    raw_spin_unlock_irqrestore(&irqbits_lock, flags);
    return IRQ_HANDLED;
}

// The handler is gone (free_irq waits for a running one) before the owner
// is, and the owner before the line's bit.
void clear_owned(int irq)
{
    free_irq((unsigned int)irq, nullptr);
    unsigned long flags;
    raw_spin_lock_irqsave(&irqbits_lock, flags);
    WRITE_ONCE(vm86_irqs[irq].tsk, nullptr);
    irqbits &= ~(1 << irq);
    raw_spin_unlock_irqrestore(&irqbits_lock, flags);
}

long free_vm86_irq(int irq)
{
    if (invalid_vm86_irq(irq))
        return -EPERM;
    mutex_lock(&vm86_irq_mutex);
    long ret = 0;
    if (!vm86_irqs[irq].tsk)
        ret = 0;
    else if (vm86_irqs[irq].tsk != current)
        ret = -EPERM;
    else
        clear_owned(irq);
    mutex_unlock(&vm86_irq_mutex);
    return ret;
}

long get_and_reset_irq(int irq)
{
    if (invalid_vm86_irq(irq) || READ_ONCE(vm86_irqs[irq].tsk) != current)
        return 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&irqbits_lock, flags);
    long fired = (irqbits >> irq) & 1;
    if (fired) {
        irqbits &= ~(1 << irq);
        enable_irq((unsigned int)irq);
    }
    raw_spin_unlock_irqrestore(&irqbits_lock, flags);
    return fired;
}

long do_vm86_irq_handling(unsigned long cmd, unsigned long arg)
{
    switch (cmd) {
    case VM86_REQUEST_IRQ: {
        int sig = (int)(arg >> 8);
        int irq = (int)(arg & 0xff);
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (sig < 0 || sig > 31 || !((kAllowedIrqSigs >> sig) & 1))
            return -EPERM;
        if (invalid_vm86_irq(irq))
            return -EPERM;
        mutex_lock(&vm86_irq_mutex);
        long ret;
        if (vm86_irqs[irq].tsk) {
            ret = -EPERM;
        } else {
            ret = request_threaded_irq((unsigned int)irq, irq_handler, nullptr, 0, "vm86irq", nullptr);
            if (!ret) {
                // Under the handler's lock: a firing on another CPU sees
                // the owner and its signal together.
                unsigned long flags;
                raw_spin_lock_irqsave(&irqbits_lock, flags);
                vm86_irqs[irq].sig = sig;
                WRITE_ONCE(vm86_irqs[irq].tsk, current);
                raw_spin_unlock_irqrestore(&irqbits_lock, flags);
                ret = irq;
            }
        }
        mutex_unlock(&vm86_irq_mutex);
        return ret;
    }
    case VM86_FREE_IRQ:
        return free_vm86_irq((int)arg);
    case VM86_GET_IRQ_BITS:
        return READ_ONCE(irqbits);
    case VM86_GET_AND_RESET_IRQ:
        return get_and_reset_irq((int)arg);
    }
    return -EINVAL;
}

} // namespace

extern "C" {

void release_vm86_irqs(struct task_struct *task)
{
    // Every task release comes here: look without the mutex first.  The
    // dead task made its own requests, before its exit, so its lines are
    // seen here.
    bool owns = false;
    for (int irq = 3; irq <= 15; irq++)
        owns |= READ_ONCE(vm86_irqs[irq].tsk) == task;
    if (!owns)
        return;
    mutex_lock(&vm86_irq_mutex);
    for (int irq = 3; irq <= 15; irq++) {
        if (vm86_irqs[irq].tsk == task)
            clear_owned(irq);
    }
    mutex_unlock(&vm86_irq_mutex);
}

long sys_vm86old(struct vm86_struct __user *v86) { return enter_vm86(v86, false); }

long sys_vm86(unsigned long cmd, unsigned long arg)
{
    switch (cmd) {
    case VM86_PLUS_INSTALL_CHECK:
        return 0;
    case VM86_REQUEST_IRQ:
    case VM86_FREE_IRQ:
    case VM86_GET_IRQ_BITS:
    case VM86_GET_AND_RESET_IRQ:
        return do_vm86_irq_handling(cmd, arg);
    }
    return enter_vm86(reinterpret_cast<const void __user *>(arg), true);
}

} // extern "C"
