// The 32-bit x86 half of kprobes: whether an address can be probed, the
// copy of the probed instruction in an executable slot, the breakpoint
// byte, the breakpoint and debug traps, the single step of the copy and
// the repair of the machine state after it, faults taken inside probes,
// the jprobe entry and exit and the return trampoline of kretprobes.
//
// Everything the trap paths run lives in the kprobes text section, which
// can never be probed.  Nothing here allocates on the hit path; the only
// shared state it touches is the probe table (read without locks) and the
// return-probe buckets (raw spinlocks).
#include <tovix/alternative.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/extable.h>
#include <tovix/kallsyms.h>
#include <tovix/kdebug.h>
#include <tovix/kprobes.h>
#include <tovix/notifier.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/insn.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/stacktrace.h>
#include <tovix/x86/thread_info.h>

namespace {

constexpr unsigned long EFLAGS_TF = 0x100;
constexpr unsigned long EFLAGS_IF = 0x200;
constexpr unsigned long KPROBE_KERNEL_CS = 0x60;
constexpr u8 RELATIVEJUMP_OPCODE = 0xe9;
constexpr u8 RELATIVECALL_OPCODE = 0xe8;
constexpr int RELATIVE_ADDR_SIZE = 4;
constexpr int RELATIVEJUMP_SIZE = 5;

// The second opcode bytes after 0x0F that may run unsupervised.
struct twobyte_table {
    u32 bits[8];
    constexpr twobyte_table() : bits{}
    {
        constexpr u8 ranges[][2] = {
            {0x02, 0x03}, {0x06, 0x06}, {0x08, 0x09}, {0x20, 0x23}, {0x31, 0x31}, {0x40, 0x4f}, {0x60, 0x6b},
            {0x6e, 0x6f}, {0x74, 0x77}, {0x7e, 0x7f}, {0x90, 0xa1}, {0xa3, 0xa5}, {0xa8, 0xa9}, {0xab, 0xad},
            {0xaf, 0xb7}, {0xbb, 0xc1}, {0xc8, 0xcf}, {0xd1, 0xd3}, {0xd5, 0xd5}, {0xd8, 0xd9}, {0xdb, 0xdd},
            {0xdf, 0xdf}, {0xe1, 0xe2}, {0xe5, 0xe5}, {0xe8, 0xe9}, {0xeb, 0xed}, {0xef, 0xef}, {0xf1, 0xf3},
            {0xf5, 0xf5}, {0xf8, 0xfa}, {0xfc, 0xfe},
        };
        for (const auto &r : ranges)
            for (unsigned int b = r[0]; b <= r[1]; b++)
                bits[b / 32] |= 1u << (b % 32);
    }
    constexpr bool test(u8 b) const { return bits[b / 32] & (1u << (b % 32)); }
    constexpr int count() const
    {
        int n = 0;
        for (unsigned int b = 0; b < 256; b++)
            n += test((u8)b);
        return n;
    }
};
constexpr twobyte_table twobyte_is_boostable;
static_assert(twobyte_is_boostable.count() == 125);

DEFINE_PER_CPU(struct kprobe *, current_kprobe);
DEFINE_PER_CPU(struct kprobe_ctlblk, kprobe_ctlblk);

// The hit path runs these: they stay out of reach of probes even when the
// compiler keeps them out of line.
inline struct kprobe_ctlblk *__kprobes get_kprobe_ctlblk() { return this_cpu_ptr(&kprobe_ctlblk); }
inline struct kprobe *__kprobes kprobe_current() { return this_cpu_read(current_kprobe); }
inline void __kprobes reset_current_kprobe() { this_cpu_write(current_kprobe, (struct kprobe *)nullptr); }

inline unsigned long *__kprobes stack_addr(struct pt_regs *regs) { return (unsigned long *)kernel_stack_pointer(regs); }

// Bytes of stack that may be saved at `addr`: at most the save area, never
// past the top of the stack block.
inline size_t __kprobes min_stack_size(unsigned long addr)
{
    unsigned long top = (addr & ~(THREAD_SIZE - 1)) + THREAD_SIZE;
    return top - addr < (unsigned long)MAX_STACK_SIZE ? top - addr : MAX_STACK_SIZE;
}

} // namespace

extern "C" {

// Both are also reached from assembly or by name in the blacklist.
void __kprobes synthesize_reljump(void *from, void *to);
void __kprobes synthesize_relcall(void *from, void *to);
u8 *__kprobes skip_prefixes(u8 *insn);
void *__kprobes trampoline_handler(struct pt_regs *regs);
void kretprobe_trampoline_holder(void);
extern char jprobe_return_end[];

static void __kprobes __synthesize_relative_insn(void *from, void *to, u8 op)
{
    u8 *p = static_cast<u8 *>(from);
    s32 raddr = (s32)((long)to - ((long)from + 5));
    p[0] = op;
    memcpy(p + 1, &raddr, RELATIVE_ADDR_SIZE);
}

void __kprobes synthesize_reljump(void *from, void *to) { __synthesize_relative_insn(from, to, RELATIVEJUMP_OPCODE); }
NOKPROBE_SYMBOL(synthesize_reljump);

void __kprobes synthesize_relcall(void *from, void *to) { __synthesize_relative_insn(from, to, RELATIVECALL_OPCODE); }
NOKPROBE_SYMBOL(synthesize_relcall);

u8 *__kprobes skip_prefixes(u8 *insn)
{
    while (inat_is_legacy_prefix(inat_get_opcode_attribute(*insn)))
        insn++;
    return insn;
}
NOKPROBE_SYMBOL(skip_prefixes);

} // extern "C"

namespace {

bool can_boost(const u8 *opcodes)
{
    const u8 *p = opcodes;
    for (int i = 0; i < MAX_INSN_SIZE; i++, p++) {
        u8 opcode = *p;
        if (opcode == 0x0f)
            return twobyte_is_boostable.test(p[1]);
        switch (opcode & 0xf0) {
        case 0x60:
            if (opcode >= 0x64 && opcode <= 0x66)
                continue; // fs, gs, operand size
            return opcode != 0x62 && opcode != 0x67;
        case 0x70:
            return false;
        case 0xc0:
            return (opcode >= 0xc2 && opcode <= 0xcb) || opcode == 0xcf;
        case 0xd0:
            return opcode == 0xd4 || opcode == 0xd5 || opcode == 0xd7;
        case 0xe0:
            return (opcode & 0x04) || opcode == 0xea;
        case 0xf0:
            if (opcode == 0xf0 || opcode == 0xf2 || opcode == 0xf3)
                continue;
            if (opcode == 0xf1)
                return false;
            return opcode == 0xf5 || (opcode >= 0xf8 && opcode <= 0xfd);
        default:
            if (opcode == 0x26 || opcode == 0x36 || opcode == 0x3e)
                continue;
            return opcode != 0x2e && opcode != 0x9a;
        }
    }
    return false; // only prefixes
}

bool is_IF_modifier(const u8 *insn)
{
    switch (*skip_prefixes(const_cast<u8 *>(insn))) {
    case 0xfa: // cli
    case 0xfb: // sti
    case 0xcf: // iret
    case 0x9d: // popf
        return true;
    }
    return false;
}

// The bytes of the instruction at addr as they were before any probe's
// breakpoint: in buf when a probe sits there, else in place.
const u8 *recover_probed_instruction(u8 *buf, unsigned long addr)
{
    struct kprobe *kp = get_kprobe(reinterpret_cast<void *>(addr));
    if (!kp)
        return reinterpret_cast<const u8 *>(addr);
    memcpy(buf, reinterpret_cast<const void *>(addr), MAX_INSN_SIZE);
    buf[0] = kp->opcode;
    return buf;
}

int decoded_length(const u8 *src)
{
    struct insn insn;
    insn_init(&insn, src, 0);
    insn_get_length(&insn);
    return insn.length;
}

bool can_probe(unsigned long paddr)
{
    unsigned long offset = 0, size = 0;
    if (!kallsyms_lookup_size_offset(paddr, &size, &offset))
        return false;
    unsigned long addr = paddr - offset;
    u8 buf[MAX_INSN_SIZE];
    while (addr < paddr) {
        const u8 *src = recover_probed_instruction(buf, addr);
        // A breakpoint of another debugger: the instruction under it is lost.
        if (src[0] == BREAKPOINT_INSTRUCTION)
            return false;
        int len = decoded_length(src);
        if (len <= 0)
            return false;
        addr += len;
    }
    return addr == paddr;
}

} // namespace

extern "C" {

int arch_prepare_kprobe(struct kprobe *p)
{
    if (alternatives_text_reserved(p->addr, p->addr + 1))
        return -EINVAL;
    if (!can_probe((unsigned long)p->addr))
        return -EILSEQ;

    p->ainsn.insn = __get_insn_slot(&kprobe_insn_slots);
    if (!p->ainsn.insn)
        return -ENOMEM;

    u8 buf[MAX_INSN_SIZE];
    const u8 *src = recover_probed_instruction(buf, (unsigned long)p->addr);
    int len = decoded_length(src);
    if (len <= 0 || len > MAX_INSN_SIZE || src[0] == BREAKPOINT_INSTRUCTION) {
        __free_insn_slot(&kprobe_insn_slots, p->ainsn.insn, 0);
        p->ainsn.insn = nullptr;
        return -EINVAL;
    }
    memset(p->ainsn.insn, 0, MAX_INSN_SIZE);
    memcpy(p->ainsn.insn, src, len);
    p->ainsn.boostable = can_boost(p->ainsn.insn) ? 0 : -1;
    p->ainsn.if_modifier = is_IF_modifier(p->ainsn.insn);
    p->opcode = p->ainsn.insn[0];
    return 0;
}

// The caller holds text_mutex.
void arch_arm_kprobe(struct kprobe *p)
{
    static const u8 int3 = BREAKPOINT_INSTRUCTION;
    text_poke(p->addr, &int3, 1);
}

void arch_disarm_kprobe(struct kprobe *p) { text_poke(p->addr, &p->opcode, 1); }

void arch_remove_kprobe(struct kprobe *p)
{
    if (p->ainsn.insn) {
        // A prepared slot may be running unsupervised on another CPU.
        __free_insn_slot(&kprobe_insn_slots, p->ainsn.insn, p->ainsn.boostable == 1);
        p->ainsn.insn = nullptr;
    }
}

bool arch_within_kprobe_blacklist(unsigned long addr)
{
    return (addr >= (unsigned long)__kprobes_text_start && addr < (unsigned long)__kprobes_text_end) ||
           (addr >= (unsigned long)__entry_text_start && addr < (unsigned long)__entry_text_end);
}

void __kprobes arch_prepare_kretprobe(struct kretprobe_instance *ri, struct pt_regs *regs)
{
    unsigned long *sara = stack_addr(regs);
    ri->ret_addr = reinterpret_cast<u8 *>(*sara);
    *sara = (unsigned long)&kretprobe_trampoline;
}
NOKPROBE_SYMBOL(arch_prepare_kretprobe);

int arch_trampoline_kprobe(struct kprobe *) { return 0; }
int arch_init_kprobes(void) { return 0; }
unsigned long arch_deref_entry_point(void *entry) { return (unsigned long)entry; }

bool __kprobes kprobe_running(void) { return kprobe_current() != nullptr; }

} // extern "C"

namespace {

void __kprobes save_previous_kprobe(struct kprobe_ctlblk *kcb)
{
    kcb->prev_kprobe.kp = kprobe_current();
    kcb->prev_kprobe.status = kcb->kprobe_status;
    kcb->prev_kprobe.old_flags = kcb->kprobe_old_flags;
    kcb->prev_kprobe.saved_flags = kcb->kprobe_saved_flags;
}

void __kprobes restore_previous_kprobe(struct kprobe_ctlblk *kcb)
{
    this_cpu_write(current_kprobe, kcb->prev_kprobe.kp);
    kcb->kprobe_status = kcb->prev_kprobe.status;
    kcb->kprobe_old_flags = kcb->prev_kprobe.old_flags;
    kcb->kprobe_saved_flags = kcb->prev_kprobe.saved_flags;
}

void __kprobes set_current_kprobe(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
    this_cpu_write(current_kprobe, p);
    kcb->kprobe_saved_flags = kcb->kprobe_old_flags = regs->flags & (EFLAGS_TF | EFLAGS_IF);
    if (p->ainsn.if_modifier)
        kcb->kprobe_saved_flags &= ~EFLAGS_IF;
}

void __kprobes clear_btf()
{
    if (test_tsk_thread_flag(current, TIF_BLOCKSTEP))
        wrmsrl(MSR_IA32_DEBUGCTLMSR, rdmsrl(MSR_IA32_DEBUGCTLMSR) & ~(u64)DEBUGCTLMSR_BTF);
}

void __kprobes restore_btf()
{
    if (test_tsk_thread_flag(current, TIF_BLOCKSTEP))
        wrmsrl(MSR_IA32_DEBUGCTLMSR, rdmsrl(MSR_IA32_DEBUGCTLMSR) | DEBUGCTLMSR_BTF);
}

} // namespace

extern "C" {

void __kprobes setup_singlestep(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb, int reenter)
{
    if (reenter) {
        save_previous_kprobe(kcb);
        set_current_kprobe(p, regs, kcb);
        kcb->kprobe_status = KPROBE_REENTER;
    } else {
        kcb->kprobe_status = KPROBE_HIT_SS;
    }
    clear_btf();
    regs->flags |= EFLAGS_TF;
    regs->flags &= ~EFLAGS_IF;
    // A breakpoint that was there before the probe is stepped in place.
    if (p->opcode == BREAKPOINT_INSTRUCTION)
        regs->ip = (unsigned long)p->addr;
    else
        regs->ip = (unsigned long)p->ainsn.insn;
}
NOKPROBE_SYMBOL(setup_singlestep);

int __kprobes reenter_kprobe(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
    switch (kcb->kprobe_status) {
    case KPROBE_HIT_SSDONE:
    case KPROBE_HIT_ACTIVE:
    case KPROBE_HIT_SS:
        kprobes_inc_nmissed_count(p);
        setup_singlestep(p, regs, kcb, 1);
        break;
    case KPROBE_REENTER:
        // The outer state is already saved once: a third level has nowhere
        // to go, and the interrupted code cannot go on correctly.
        printk(KERN_WARNING "Unrecoverable kprobe detected at %p.\n", p->addr);
        dump_kprobe(p);
        BUG();
    default:
        WARN_ON(1);
        return 0;
    }
    return 1;
}
NOKPROBE_SYMBOL(reenter_kprobe);

int __kprobes kprobe_int3_handler(struct pt_regs *regs)
{
    if (user_mode_vm(regs))
        return 0;

    u8 *addr = reinterpret_cast<u8 *>(regs->ip - 1);
    // Preemption stays off until the single step is done.
    preempt_disable();

    struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
    struct kprobe *p = get_kprobe(addr);
    if (p) {
        if (kprobe_running()) {
            if (reenter_kprobe(p, regs, kcb))
                return 1;
        } else {
            set_current_kprobe(p, regs, kcb);
            kcb->kprobe_status = KPROBE_HIT_ACTIVE;
            kcb->jprobe_saved_sp = nullptr;
            if (!p->pre_handler || !p->pre_handler(p, regs)) {
                setup_singlestep(p, regs, kcb, 0);
            } else if (!kcb->jprobe_saved_sp) {
                // The handler moved execution elsewhere and no jprobe
                // waits for its return: this hit is over.
                reset_current_kprobe();
                preempt_enable_no_resched();
            }
            return 1;
        }
    } else if (*addr != BREAKPOINT_INSTRUCTION) {
        // Removed by another CPU right after the hit: run the original.
        regs->ip = (unsigned long)addr;
        preempt_enable_no_resched();
        return 1;
    } else if (kprobe_running()) {
        p = kprobe_current();
        if (p->break_handler && p->break_handler(p, regs)) {
            setup_singlestep(p, regs, kcb, 0);
            return 1;
        }
    }
    preempt_enable_no_resched();
    return 0;
}
NOKPROBE_SYMBOL(kprobe_int3_handler);

void __kprobes resume_execution(struct kprobe *p, struct pt_regs *regs, struct kprobe_ctlblk *kcb)
{
    unsigned long *tos = stack_addr(regs);
    unsigned long copy_ip = (unsigned long)p->ainsn.insn;
    unsigned long orig_ip = (unsigned long)p->addr;
    u8 *insn = skip_prefixes(p->ainsn.insn);

    regs->flags &= ~EFLAGS_TF;
    switch (insn[0]) {
    case 0x9c: // pushf
        *tos &= ~(EFLAGS_TF | EFLAGS_IF);
        *tos |= kcb->kprobe_old_flags;
        break;
    case 0xc2: // ret, iret, far ret, jmp far: ip is already right
    case 0xc3:
    case 0xca:
    case 0xcb:
    case 0xcf:
    case 0xea:
        p->ainsn.boostable = 1;
        goto no_change;
    case 0xe8: // call rel32
        *tos = orig_ip + (*tos - copy_ip);
        break;
    case 0x9a: // far call
        *tos = orig_ip + (*tos - copy_ip);
        goto no_change;
    case 0xff:
        if ((insn[1] & 0x30) == 0x10) { // indirect call
            *tos = orig_ip + (*tos - copy_ip);
            goto no_change;
        } else if ((insn[1] & 0x31) == 0x20 || (insn[1] & 0x31) == 0x21) { // indirect jmp
            p->ainsn.boostable = 1;
            goto no_change;
        }
        break;
    default:
        break;
    }

    if (p->ainsn.boostable == 0) {
        if (regs->ip - copy_ip + RELATIVEJUMP_SIZE < (unsigned long)MAX_INSN_SIZE) {
            synthesize_reljump(reinterpret_cast<void *>(regs->ip),
                               reinterpret_cast<void *>(orig_ip + (regs->ip - copy_ip)));
            p->ainsn.boostable = 1;
        } else {
            p->ainsn.boostable = -1;
        }
    }
    regs->ip += orig_ip - copy_ip;

no_change:
    restore_btf();
}
NOKPROBE_SYMBOL(resume_execution);

int __kprobes kprobe_debug_handler(struct pt_regs *regs)
{
    struct kprobe *cur = kprobe_current();
    if (!cur)
        return 0;
    struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();

    resume_execution(cur, regs, kcb);
    regs->flags |= kcb->kprobe_saved_flags;

    if (kcb->kprobe_status != KPROBE_REENTER && cur->post_handler) {
        kcb->kprobe_status = KPROBE_HIT_SSDONE;
        cur->post_handler(cur, regs, 0);
    }
    if (kcb->kprobe_status == KPROBE_REENTER)
        restore_previous_kprobe(kcb);
    else
        reset_current_kprobe();
    preempt_enable_no_resched();

    // Someone else is stepping through the probe: let the trap go on.
    return (regs->flags & EFLAGS_TF) ? 0 : 1;
}
NOKPROBE_SYMBOL(kprobe_debug_handler);

int __kprobes kprobe_fault_handler(struct pt_regs *regs, int trapnr)
{
    struct kprobe *cur = kprobe_current();
    if (!cur)
        return 0;
    struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();

    if (regs->ip == (unsigned long)cur->ainsn.insn) {
        WARN_ON(kcb->kprobe_status != KPROBE_HIT_SS && kcb->kprobe_status != KPROBE_REENTER);
        // Replay the fault against the original instruction, which traps
        // on the breakpoint again once the fault is dealt with.
        regs->ip = (unsigned long)cur->addr;
        regs->flags &= ~EFLAGS_TF;
        regs->flags |= kcb->kprobe_old_flags;
        if (kcb->kprobe_status == KPROBE_REENTER)
            restore_previous_kprobe(kcb);
        else
            reset_current_kprobe();
        preempt_enable_no_resched();
        return 0;
    }
    if (kcb->kprobe_status == KPROBE_HIT_ACTIVE || kcb->kprobe_status == KPROBE_HIT_SSDONE) {
        kprobes_inc_nmissed_count(cur);
        if (cur->fault_handler && cur->fault_handler(cur, regs, trapnr))
            return 1;
        if (fixup_exception(regs))
            return 1;
    }
    return 0;
}
NOKPROBE_SYMBOL(kprobe_fault_handler);

int __kprobes kprobe_exceptions_notify(struct notifier_block *, unsigned long val, void *data)
{
    auto *args = static_cast<struct die_args *>(data);
    if (args->regs && user_mode_vm(args->regs))
        return NOTIFY_DONE;
    if (val == DIE_GPF && !preemptible() && kprobe_running() && kprobe_fault_handler(args->regs, args->trapnr))
        return NOTIFY_STOP;
    return NOTIFY_DONE;
}
NOKPROBE_SYMBOL(kprobe_exceptions_notify);

// ------------------------------------------------------------ jprobes

int __kprobes setjmp_pre_handler(struct kprobe *p, struct pt_regs *regs)
{
    struct jprobe *jp = container_of(p, struct jprobe, kp);
    struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();

    kcb->jprobe_saved_regs = *regs;
    kcb->jprobe_saved_sp = stack_addr(regs);
    unsigned long addr = (unsigned long)kcb->jprobe_saved_sp;
    // The handler may change its arguments in place: keep the originals.
    memcpy(kcb->jprobes_stack, reinterpret_cast<void *>(addr), min_stack_size(addr));
    regs->flags &= ~EFLAGS_IF;
    regs->ip = (unsigned long)jp->entry;
    return 1;
}
NOKPROBE_SYMBOL(setjmp_pre_handler);

noinline void __kprobes jprobe_return(void)
{
    struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
    asm volatile("xchgl %%ebx, %%esp\n\t"
                 "int3\n\t"
                 ".globl jprobe_return_end\n"
                 "jprobe_return_end:\n\t"
                 "nop\n" ::"b"(kcb->jprobe_saved_sp)
                 : "memory");
}
EXPORT_SYMBOL_GPL(jprobe_return);
NOKPROBE_SYMBOL(jprobe_return);
NOKPROBE_SYMBOL(jprobe_return_end);

int __kprobes longjmp_break_handler(struct kprobe *p, struct pt_regs *regs)
{
    struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
    u8 *addr = reinterpret_cast<u8 *>(regs->ip - 1);
    struct jprobe *jp = container_of(p, struct jprobe, kp);

    if (addr > reinterpret_cast<u8 *>(&jprobe_return) && addr < reinterpret_cast<u8 *>(jprobe_return_end)) {
        if (stack_addr(regs) != kcb->jprobe_saved_sp) {
            struct pt_regs *saved_regs = &kcb->jprobe_saved_regs;
            printk(KERN_ERR "current sp %p does not match saved sp %p\n", stack_addr(regs), kcb->jprobe_saved_sp);
            printk(KERN_ERR "Saved registers for jprobe %p\n", jp);
            show_regs(saved_regs);
            printk(KERN_ERR "Current registers\n");
            show_regs(regs);
            // The handler's frame cannot be unwound to the probed call.
            BUG();
        }
        *regs = kcb->jprobe_saved_regs;
        memcpy(kcb->jprobe_saved_sp, kcb->jprobes_stack, min_stack_size((unsigned long)kcb->jprobe_saved_sp));
        kcb->jprobe_saved_sp = nullptr;
        preempt_enable_no_resched();
        return 1;
    }
    return 0;
}
NOKPROBE_SYMBOL(longjmp_break_handler);

// ------------------------------------------------------------ kretprobes

// A probed function returns here.  The frame built is a pt_regs: flags,
// then the code-segment, instruction-pointer, original-vector and gs slots,
// fs, es, ds and the seven general registers.
asm(".pushsection .kprobes.text, \"ax\"\n"
    ".globl kretprobe_trampoline_holder\n"
    ".type kretprobe_trampoline_holder, @function\n"
    "kretprobe_trampoline_holder:\n"
    ".globl kretprobe_trampoline\n"
    ".type kretprobe_trampoline, @function\n"
    "kretprobe_trampoline:\n"
    "    pushf\n"
    "    subl $16, %esp\n"
    "    pushl %fs\n"
    "    pushl %es\n"
    "    pushl %ds\n"
    "    pushl %eax\n"
    "    pushl %ebp\n"
    "    pushl %edi\n"
    "    pushl %esi\n"
    "    pushl %edx\n"
    "    pushl %ecx\n"
    "    pushl %ebx\n"
    "    movl %esp, %eax\n"
    "    pushl %eax\n"
    "    call trampoline_handler\n"
    "    addl $4, %esp\n"
    // flags into the code-segment slot, the real return address into
    // the flags slot
    "    movl 56(%esp), %edx\n"
    "    movl %edx, 52(%esp)\n"
    "    movl %eax, 56(%esp)\n"
    "    popl %ebx\n"
    "    popl %ecx\n"
    "    popl %edx\n"
    "    popl %esi\n"
    "    popl %edi\n"
    "    popl %ebp\n"
    "    popl %eax\n"
    "    addl $24, %esp\n"
    "    popf\n"
    "    ret\n"
    ".size kretprobe_trampoline, .-kretprobe_trampoline\n"
    ".size kretprobe_trampoline_holder, .-kretprobe_trampoline_holder\n"
    ".popsection\n");
NOKPROBE_SYMBOL(kretprobe_trampoline_holder);
NOKPROBE_SYMBOL(kretprobe_trampoline);

void *__kprobes trampoline_handler(struct pt_regs *regs)
{
    HLIST_HEAD(empty_rp);
    struct hlist_head *head;
    unsigned long flags;
    const unsigned long trampoline_address = (unsigned long)&kretprobe_trampoline;
    struct kretprobe_instance *ri = nullptr, *found = nullptr;
    struct hlist_node *tmp;

    kretprobe_hash_lock(current, &head, &flags);
    regs->cs = KPROBE_KERNEL_CS;
    regs->gs = 0;
    regs->ip = trampoline_address;
    regs->orig_ax = ~0UL;

    // Several return probes on one function chain through the trampoline;
    // the oldest instance of this call holds the real return address.
    unsigned long orig_ret_address = 0;
    hlist_for_each_entry_safe(ri, tmp, head, hlist) {
        if (ri->task != current)
            continue;
        orig_ret_address = (unsigned long)ri->ret_addr;
        if (orig_ret_address != trampoline_address) {
            found = ri;
            break;
        }
    }
    if (!found || !orig_ret_address) {
        printk("kretprobe BUG!: Processing kretprobe %p @ %p\n", ri ? (void *)ri->rp : nullptr,
               (ri && ri->rp) ? (void *)ri->rp->kp.addr : nullptr);
        // Nowhere to return to.
        BUG();
    }
    u8 *correct_ret_addr = found->ret_addr;

    struct kprobe_ctlblk *kcb = get_kprobe_ctlblk();
    hlist_for_each_entry_safe(ri, tmp, head, hlist) {
        if (ri->task != current)
            continue;
        unsigned long this_ret = (unsigned long)ri->ret_addr;
        if (ri->rp && ri->rp->handler) {
            this_cpu_write(current_kprobe, &ri->rp->kp);
            kcb->kprobe_status = KPROBE_HIT_ACTIVE;
            ri->ret_addr = correct_ret_addr;
            ri->rp->handler(ri, regs);
            reset_current_kprobe();
        }
        recycle_rp_inst(ri, &empty_rp);
        if (this_ret != trampoline_address)
            break;
    }
    kretprobe_hash_unlock(current, &flags);

    hlist_for_each_entry_safe(ri, tmp, &empty_rp, hlist) {
        hlist_del(&ri->hlist);
        kfree(ri);
    }
    return correct_ret_addr;
}
NOKPROBE_SYMBOL(trampoline_handler);

} // extern "C"
