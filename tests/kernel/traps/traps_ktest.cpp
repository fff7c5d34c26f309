// The trap table and the entry paths, driven by real exceptions in kernel
// code: each fault carries an exception-table entry, so the handler's
// fixup step brings it back, and a die notifier records what the handler
// saw on the way.  Some handlers unstall the root stage, which turns
// hardware interrupts on: whatever device line a handler asked for may
// then come in, through the pipeline like any interrupt.
#include <tovix/extable.h>
#include <tovix/irqflags.h>
#include <tovix/kdebug.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/entry.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/thread_info.h>
#include <tovix/x86/traps.h>
#include <tovix/x86/i8259.h>
#include <uapi/tovix/signal.h>

#include <initializer_list>

extern "C" {
extern bitmap_word used_vectors[];
void common_interrupt(void);
void system_call(void) __attribute__((weak));
}

namespace {

// Hardware interrupts off, the root stage and the processor's flag given
// back as found.
class trap_env {
public:
    trap_env()
    {
        hard_flags_ = hard_local_irq_save();
        root_stalled_ = oflux_test_root();
    }
    ~trap_env()
    {
        hard_local_irq_disable();
        __oflux_restore_root_nosync(root_stalled_ ? 0 : X86_EFLAGS_IF_BIT);
        hard_local_irq_restore(hard_flags_);
    }
    trap_env(const trap_env &) = delete;
    trap_env &operator=(const trap_env &) = delete;

private:
    unsigned long hard_flags_;
    unsigned long root_stalled_;
};

// ---- What the die chain saw.

enum class on_event {
    record,           // record and let the handler go on
    stop,             // record and answer NOTIFY_STOP
    bad_es,           // int3: stop, and return with an unloadable ES
    bad_cs,           // int3: stop, and return with an unloadable CS
    mend_cs,          // the iret fault: put the kernel CS back, stop
    stop_and_disarm,  // debug: clear DR7, stop
    stop_and_skip_ud, // oops: resume past the two-byte ud2, stop
};

struct record {
    int events;
    unsigned long action;
    int trapnr;
    long err;
    char str[32];
    unsigned long dr6;
    unsigned long flags_at_notify;
    pt_regs regs;
};

record seen;
on_event mode;
unsigned long wanted_action;

int die_recorder(notifier_block *, unsigned long action, void *data)
{
    auto *args = static_cast<die_args *>(data);
    if (action != wanted_action)
        return NOTIFY_DONE;
    seen.events++;
    seen.action = action;
    seen.trapnr = args->trapnr;
    seen.err = args->err;
    strlcpy(seen.str, args->str ? args->str : "", sizeof(seen.str));
    seen.regs = *args->regs;
    seen.flags_at_notify = args->regs->flags;
    if (action == DIE_DEBUG)
        seen.dr6 = *reinterpret_cast<unsigned long *>(args->err);

    switch (mode) {
    case on_event::record:
        return NOTIFY_DONE;
    case on_event::stop:
        return NOTIFY_STOP;
    case on_event::bad_es:
        args->regs->es = 0xfff8; // beyond the GDT's limit
        return NOTIFY_STOP;
    case on_event::bad_cs:
        args->regs->cs = 0xfff8;
        mode = on_event::mend_cs;
        wanted_action = DIE_TRAP;
        return NOTIFY_STOP;
    case on_event::mend_cs:
        args->regs->cs = __KERNEL_CS;
        return NOTIFY_STOP;
    case on_event::stop_and_disarm:
        __asm__ __volatile__("movl %0, %%db7" ::"r"(0ul));
        return NOTIFY_STOP;
    case on_event::stop_and_skip_ud:
        args->regs->ip += 2;
        return NOTIFY_STOP;
    }
    return NOTIFY_DONE;
}

notifier_block recorder_nb = {die_recorder, nullptr, 0};

// Records die events of one kind for the scope.
class die_watch {
public:
    die_watch(unsigned long action, on_event m)
    {
        memset(&seen, 0, sizeof(seen));
        wanted_action = action;
        mode = m;
        register_die_notifier(&recorder_nb);
    }
    ~die_watch() { unregister_die_notifier(&recorder_nb); }
    die_watch(const die_watch &) = delete;
    die_watch &operator=(const die_watch &) = delete;
};

// ---- Faults with a fixup.  Each returns 1 when the fixup ran.

#define FIXUP_TAIL(label)                                                           \
    ".pushsection .fixup, \"ax\"\n"                                                 \
    "3: movl $1, %[f]\n"                                                            \
    "   jmp 2f\n"                                                                   \
    ".popsection\n" _ASM_EXTABLE(label, 3b) "2:\n"

int fault_divide()
{
    int f = 0;
    unsigned long a = 1, d = 0, zero = 0;
    __asm__ __volatile__("1: divl %[z]\n" FIXUP_TAIL(1b) : [f] "+m"(f), "+a"(a), "+d"(d) : [z] "r"(zero));
    return f;
}

int fault_overflow()
{
    int f = 0;
    __asm__ __volatile__("movl $0x7fffffff, %%eax\n"
                         "addl $1, %%eax\n"
                         "into\n"
                         "1: nop\n" FIXUP_TAIL(1b)
                         : [f] "+m"(f)
                         :
                         : "eax", "cc");
    return f;
}

int fault_bounds()
{
    int f = 0;
    static int range[2] = {0, 10};
    __asm__ __volatile__("1: boundl %%eax, %[r]\n" FIXUP_TAIL(1b) : [f] "+m"(f) : "a"(20), [r] "m"(range));
    return f;
}

int fault_invalid_op()
{
    int f = 0;
    __asm__ __volatile__("1: ud2\n" FIXUP_TAIL(1b) : [f] "+m"(f));
    return f;
}

// A GDT slot nothing uses, for a descriptor that is not present.
constexpr unsigned int kSpareEntry = 30;
constexpr unsigned long kSpareSelector = kSpareEntry * 8;

class absent_segment {
public:
    absent_segment()
    {
        desc_struct *d = &this_cpu_ptr(&gdt_page)->gdt[kSpareEntry];
        saved_ = *d;
        *d = desc_struct{0x0000ffff, 0x00cf1200}; // flat data, not present
    }
    ~absent_segment() { this_cpu_ptr(&gdt_page)->gdt[kSpareEntry] = saved_; }
    absent_segment(const absent_segment &) = delete;
    absent_segment &operator=(const absent_segment &) = delete;

private:
    desc_struct saved_;
};

int fault_segment_not_present()
{
    absent_segment s;
    int f = 0;
    __asm__ __volatile__("1: movl %[sel], %%es\n" FIXUP_TAIL(1b) "movl %[ds], %%es\n"
                         : [f] "+m"(f)
                         : [sel] "r"(kSpareSelector), [ds] "r"((unsigned long)__USER_DS));
    return f;
}

int fault_stack_segment()
{
    absent_segment s;
    int f = 0;
    __asm__ __volatile__("1: movl %[sel], %%ss\n" FIXUP_TAIL(1b) : [f] "+m"(f) : [sel] "r"(kSpareSelector));
    return f;
}

int fault_general_protection()
{
    int f = 0;
    __asm__ __volatile__("1: movl %[sel], %%es\n" FIXUP_TAIL(1b) "movl %[ds], %%es\n"
                         : [f] "+m"(f)
                         : [sel] "r"(0x1234ul), [ds] "r"((unsigned long)__USER_DS));
    return f;
}

// A software int to a vector: the saved ip is past the instruction.
template <int V> int soft_int()
{
    int f = 0;
    __asm__ __volatile__("int %[v]\n"
                         "1: nop\n" FIXUP_TAIL(1b)
                         : [f] "+m"(f)
                         : [v] "i"(V));
    return f;
}

// ---- Cases.

struct gate_case {
    unsigned int vector;
    void (*stub)(void);
    u8 type;
};

void gates_match_the_table(ktest *t)
{
    const gate_case cases[] = {
        {0, divide_error, GATE_INTERRUPT},
        {1, debug, GATE_INTERRUPT},
        {2, nmi, GATE_INTERRUPT},
        {3, int3, GATE_INTERRUPT_USER},
        {4, overflow, GATE_INTERRUPT_USER},
        {5, bounds, GATE_INTERRUPT},
        {6, invalid_op, GATE_INTERRUPT},
        {7, device_not_available, GATE_INTERRUPT},
        {9, coprocessor_segment_overrun, GATE_INTERRUPT},
        {10, invalid_TSS, GATE_INTERRUPT},
        {11, segment_not_present, GATE_INTERRUPT},
        {12, stack_segment, GATE_INTERRUPT},
        {13, general_protection, GATE_INTERRUPT},
        {14, page_fault, GATE_INTERRUPT},
        {15, spurious_interrupt_bug, GATE_INTERRUPT},
        {16, coprocessor_error, GATE_INTERRUPT},
        {17, alignment_check, GATE_INTERRUPT},
        {18, machine_check, GATE_INTERRUPT},
        {19, simd_coprocessor_error, GATE_INTERRUPT},
    };
    for (const gate_case &c : cases) {
        gate_desc g = idt_table[c.vector];
        if (gate_offset(g) != (unsigned long)c.stub || gate_segment(g) != __KERNEL_CS || gate_type_of(g) != c.type)
            ktest_fail(t, __FILE__, __LINE__, "vector %u: %08x %08x", c.vector, g.a, g.b);
    }
    // The double fault switches tasks: selector 0xf8, present, privilege 0.
    KT_EXPECT_EQ(t, idt_table[8].a, 0x00f80000);
    KT_EXPECT_EQ(t, idt_table[8].b, 0x00008500);
    if (system_call) {
        KT_EXPECT_EQ(t, gate_offset(idt_table[0x80]), (unsigned long)system_call);
        KT_EXPECT_EQ(t, gate_type_of(idt_table[0x80]), GATE_TRAP_USER);
    }
    // No vector allocation may hand out an exception or the system call.
    for (unsigned int v = 0; v < 32; v++)
        KT_EXPECT(t, test_bit(v, used_vectors));
    KT_EXPECT(t, test_bit(0x80, used_vectors));
}

// Reads a word through an address that may refuse writes; -14 on a fault.
int probe_write(volatile unsigned long *addr, unsigned long val)
{
    int err = 0;
    __asm__ __volatile__("1: movl %2, (%1)\n"
                         "2:\n"
                         ".pushsection .fixup, \"ax\"\n"
                         "3: movl $-14, %0\n"
                         "   jmp 2b\n"
                         ".popsection\n" _ASM_EXTABLE(1b, 3b)
                         : "+r"(err)
                         : "r"(addr), "r"(val)
                         : "memory");
    return err;
}

void processor_reads_a_read_only_alias(ktest *t)
{
    desc_ptr d;
    store_idt(&d);
    unsigned long alias = fix_to_virt(FIX_RO_IDT);
    KT_EXPECT_EQ(t, d.size, 0x7ff);
    KT_EXPECT_EQ(t, d.address, alias);
    KT_EXPECT_EQ(t, idt_descr.address, alias);
    // The alias shows the table's own page, and refuses writes.
    auto *ro = reinterpret_cast<volatile unsigned long *>(alias);
    KT_EXPECT_EQ(t, ro[2 * 14], idt_table[14].a);
    KT_EXPECT_EQ(t, probe_write(ro + 2 * 0x7f, 0xdeadbeef), -14);
    KT_EXPECT_EQ(t, idt_table[0x7f].a, ro[2 * 0x7f]);
}

struct trap_case {
    const char *name;
    int (*trigger)();
    int trapnr;      // what the notifier sees; -1: no DIE_TRAP event
    const char *str;
    long err;
};

void exceptions_reach_their_handlers(ktest *t)
{
    const trap_case cases[] = {
        {"divl by zero", fault_divide, 0, "divide error", 0},
        {"into", fault_overflow, 4, "overflow", 0},
        {"boundl", fault_bounds, 5, "bounds", 0},
        {"ud2", fault_invalid_op, 6, "invalid opcode", 0},
        {"int $9", soft_int<9>, 9, "coprocessor segment overrun", 0},
        {"absent ES", fault_segment_not_present, 11, "segment not present", (long)kSpareSelector},
        {"absent SS", fault_stack_segment, 12, "stack segment", (long)kSpareSelector},
        {"int $16", soft_int<16>, 16, "fpu exception", 0},
        {"int $19", soft_int<19>, 19, "simd exception", 0},
        // A kernel GP fault with a fixup takes it before any notifier.
        {"bad ES", fault_general_protection, -1, "", 0},
    };
    trap_env env;
    int start = preempt_count();
    for (const trap_case &c : cases) {
        die_watch w(DIE_TRAP, on_event::record);
        // The chain's lock gave the root stage back, which turned hardware
        // interrupts on again.
        hard_local_irq_disable();
        int fixed = c.trigger();
        if (!fixed)
            ktest_fail(t, __FILE__, __LINE__, "%s: the fixup did not run", c.name);
        if (!hard_irqs_disabled())
            ktest_fail(t, __FILE__, __LINE__, "%s: returned with hardware interrupts on", c.name);
        if (c.trapnr < 0) {
            if (seen.events)
                ktest_fail(t, __FILE__, __LINE__, "%s: unexpected notifier call", c.name);
            continue;
        }
        if (seen.events != 1 || seen.trapnr != c.trapnr || strcmp(seen.str, c.str) || seen.err != c.err)
            ktest_fail(t, __FILE__, __LINE__, "%s: events %d trap %d \"%s\" err %lx", c.name, seen.events,
                       seen.trapnr, seen.str, (unsigned long)seen.err);
    }
    KT_EXPECT_EQ(t, preempt_count(), start);
}

// The frame error_code builds: every register of the interrupted code, the
// kernel's segments, -1 as orig_ax; and all of it restored on the way out.
void frame_holds_the_interrupted_registers(ktest *t)
{
    trap_env env;
    die_watch w(DIE_TRAP, on_event::record);
    unsigned long ax = 0x44444444, bx = 0x11111111, cx = 0x55555555, dx = 0x66666666;
    unsigned long si = 0x22222222, di = 0x33333333, ip = 0;
    int f = 0;
    __asm__ __volatile__("movl $1f, %[ip]\n"
                         "1: ud2\n" FIXUP_TAIL(1b)
                         : [f] "+m"(f), [ip] "=m"(ip), "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx), "+S"(si), "+D"(di));
    KT_EXPECT_EQ(t, f, 1);
    KT_EXPECT_EQ(t, seen.events, 1);
    const pt_regs &r = seen.regs;
    KT_EXPECT_EQ(t, r.ax, 0x44444444);
    KT_EXPECT_EQ(t, r.bx, 0x11111111);
    KT_EXPECT_EQ(t, r.cx, 0x55555555);
    KT_EXPECT_EQ(t, r.dx, 0x66666666);
    KT_EXPECT_EQ(t, r.si, 0x22222222);
    KT_EXPECT_EQ(t, r.di, 0x33333333);
    KT_EXPECT_EQ(t, r.ip, ip);
    KT_EXPECT_EQ(t, r.cs, __KERNEL_CS);
    KT_EXPECT_EQ(t, (long)r.orig_ax, -1);
    KT_EXPECT_EQ(t, r.ds & 0xffff, __USER_DS);
    KT_EXPECT_EQ(t, r.es & 0xffff, __USER_DS);
    KT_EXPECT_EQ(t, r.fs & 0xffff, __KERNEL_PERCPU);
    KT_EXPECT_EQ(t, r.gs & 0xffff, __KERNEL_STACK_CANARY);
    // Back in the interrupted code, nothing changed.
    KT_EXPECT_EQ(t, ax, 0x44444444);
    KT_EXPECT_EQ(t, bx, 0x11111111);
    KT_EXPECT_EQ(t, cx, 0x55555555);
    KT_EXPECT_EQ(t, dx, 0x66666666);
    KT_EXPECT_EQ(t, si, 0x22222222);
    KT_EXPECT_EQ(t, di, 0x33333333);
}

// A breakpoint whose notifier stops it returns straight after the int3,
// with the preemption count and the flags as they were.
void int3_returns_past_the_breakpoint(ktest *t)
{
    trap_env env;
    die_watch w(DIE_INT3, on_event::stop);
    int start = preempt_count();
    unsigned long after = 0, ip = 0;
    __asm__ __volatile__("movl $1f, %[ip]\n"
                         "int3\n"
                         "1: movl $1, %[a]\n"
                         : [a] "+m"(after), [ip] "=m"(ip));
    KT_EXPECT_EQ(t, after, 1);
    KT_EXPECT_EQ(t, seen.events, 1);
    KT_EXPECT_EQ(t, seen.regs.ip, ip);
    KT_EXPECT_EQ(t, preempt_count(), start);
}

// A data selector that no longer loads on the way out becomes the null
// selector instead of faulting for ever.
void unloadable_segment_returns_as_null(ktest *t)
{
    trap_env env;
    die_watch w(DIE_INT3, on_event::bad_es);
    unsigned long es = 0xffff;
    __asm__ __volatile__("int3\n"
                         "movl %%es, %[es]\n"
                         "movl %[ds], %%es\n"
                         : [es] "=r"(es)
                         : [ds] "r"((unsigned long)__USER_DS));
    KT_EXPECT_EQ(t, seen.events, 1);
    KT_EXPECT_EQ(t, es & 0xffff, 0);
}

// An iret that faults comes back as the "iret exception" trap, on the
// frame it tried to return to.
void faulting_iret_becomes_a_trap(ktest *t)
{
    trap_env env;
    die_watch w(DIE_INT3, on_event::bad_cs);
    hard_local_irq_disable(); // the chain's lock turned them on
    unsigned long ip = 0, after = 0;
    __asm__ __volatile__("movl $1f, %[ip]\n"
                         "int3\n"
                         "1: movl $1, %[a]\n"
                         : [a] "+m"(after), [ip] "=m"(ip));
    KT_EXPECT_EQ(t, after, 1);
    KT_EXPECT_EQ(t, seen.events, 2);
    KT_EXPECT_EQ(t, seen.action, DIE_TRAP);
    KT_EXPECT_EQ(t, seen.trapnr, X86_TRAP_IRET);
    KT_EXPECT_STREQ(t, seen.str, "iret exception");
    KT_EXPECT_EQ(t, seen.regs.cs, 0xfff8);
    KT_EXPECT_EQ(t, seen.regs.ip, ip);
    KT_EXPECT(t, hard_irqs_disabled());
}

// A trap in code that runs with hardware interrupts off, while the root
// stage is not stalled, must come back with them off: the handler sees a
// frame without IF, and the stall bit is given back as it was.
void trap_with_hardware_irqs_off_returns_with_them_off(ktest *t)
{
    trap_env env;
    die_watch w(DIE_TRAP, on_event::record);
    // Registering the notifier took a lock: set the state only now.
    hard_local_irq_disable();
    __oflux_restore_root_nosync(X86_EFLAGS_IF_BIT);
    KT_EXPECT_EQ(t, fault_divide(), 1);
    bool hw_off = hard_irqs_disabled();
    unsigned long stalled = oflux_test_root();
    KT_EXPECT(t, hw_off);
    KT_EXPECT_EQ(t, stalled, 0);
    KT_EXPECT_EQ(t, seen.events, 1);
    KT_EXPECT_EQ(t, seen.flags_at_notify & X86_EFLAGS_IF, 0);
}

// A trap in code with the root stage stalled sees IF clear and leaves the
// stage stalled.
void trap_over_stalled_root_sees_interrupts_off(ktest *t)
{
    trap_env env;
    local_irq_disable();
    die_watch w(DIE_TRAP, on_event::record);
    KT_EXPECT_EQ(t, fault_divide(), 1);
    KT_EXPECT_EQ(t, seen.flags_at_notify & X86_EFLAGS_IF, 0);
    KT_EXPECT(t, oflux_test_root());
}

noinline void breakpoint_target(void) { __asm__ __volatile__("" ::: "memory"); }

// A hardware breakpoint on kernel code: the debug handler passes the
// status (breakpoint 0 hit) to the notifier and records it in the task.
void hardware_breakpoint_reaches_the_debug_handler(ktest *t)
{
    trap_env env;
    die_watch w(DIE_DEBUG, on_event::stop_and_disarm);
    current->thread.debugreg6 = 0;
    // The status register's bits are sticky: start from none.
    __asm__ __volatile__("movl %0, %%db6" ::"r"(0ul));
    __asm__ __volatile__("movl %0, %%db0\n\t"
                         "movl %1, %%db7" ::"r"((unsigned long)breakpoint_target),
                         "r"(0x1ul));
    breakpoint_target();
    unsigned long dr7;
    __asm__ __volatile__("movl %%db7, %0" : "=r"(dr7));
    __asm__ __volatile__("movl %0, %%db0" ::"r"(0ul));
    KT_EXPECT_EQ(t, dr7, 0x400);
    KT_EXPECT_EQ(t, seen.events, 1);
    KT_EXPECT_EQ(t, seen.dr6 & DR6_KEPT_BITS, 0x1);
    KT_EXPECT_EQ(t, current->thread.debugreg6, 0x1);
    KT_EXPECT_EQ(t, seen.regs.ip, (unsigned long)breakpoint_target);
}

// A single step into kernel code stops after one instruction: the handler
// clears TF in the frame and marks the task for the way out.
void kernel_single_step_stops_stepping(ktest *t)
{
    trap_env env;
    die_watch w(DIE_DEBUG, on_event::record);
    thread_info *ti = reinterpret_cast<thread_info *>(current->stack);
    int start = preempt_count();
    __asm__ __volatile__("pushfl\n\t"
                         "orl $0x100, (%%esp)\n\t"
                         "popfl\n\t"
                         "nop\n\t"
                         "nop\n\t"
                         "nop\n\t" ::
                             : "memory", "cc");
    unsigned long flags = hard_local_save_flags();
    KT_EXPECT_EQ(t, seen.events, 1);
    KT_EXPECT(t, seen.dr6 & DR_STEP);
    KT_EXPECT_EQ(t, flags & 0x100, 0);
    KT_EXPECT(t, ti->flags & (1u << TIF_SINGLESTEP));
    KT_EXPECT_EQ(t, current->thread.debugreg6 & DR_STEP, 0);
    KT_EXPECT_EQ(t, preempt_count(), start);
    ti->flags &= ~(1u << TIF_SINGLESTEP);
}

// The NMI entry reaches the NMI handler and returns to the interrupted code.
void nmi_entry_reaches_the_handler(ktest *t)
{
    trap_env env;
    unsigned long bx = 0x12345678, after = 0;
    ktest_capture_begin();
    __asm__ __volatile__("int $2\n\t"
                         "movl $1, %[a]\n"
                         : [a] "+m"(after), "+b"(bx));
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, after, 1);
    KT_EXPECT_EQ(t, bx, 0x12345678);
    KT_EXPECT(t, strstr(out, "NMI received for unknown reason") != nullptr);
}

// Decodes one stub: its pushed value, and where its jumps lead.
struct decoded_stub {
    long pushed;
    const u8 *jumps_to;
};

decoded_stub decode_stub(const u8 *p)
{
    decoded_stub d{0, nullptr};
    if (p[0] == 0x6a) {
        d.pushed = (signed char)p[1];
        p += 2;
    } else if (p[0] == 0x68) {
        d.pushed = *reinterpret_cast<const s32 *>(p + 1);
        p += 5;
    } else {
        return d;
    }
    // Short jumps chain to the block's last stub, whose jump leaves (short
    // too when common_interrupt is near).
    for (int hops = 0; hops < 4; hops++) {
        if (p[0] == 0xeb)
            p = p + 2 + (signed char)p[1];
        else if (p[0] == 0xe9)
            p = p + 5 + *reinterpret_cast<const s32 *>(p + 1);
        else
            break;
    }
    d.jumps_to = p;
    return d;
}

// Each external-vector stub pushes (~vector + 0x80) from its slot in a
// 32-byte block of seven and ends up in common_interrupt.
void vector_stubs_push_their_vector(ktest *t)
{
    unsigned int bad = 0;
    for (unsigned int v = IRQ_ENTRIES_FIRST_VECTOR; v < 256; v++) {
        unsigned int i = v - IRQ_ENTRIES_FIRST_VECTOR;
        const u8 *p = reinterpret_cast<const u8 *>(interrupt[i]);
        const u8 *block = reinterpret_cast<const u8 *>(irq_entries_start) +
                          (i / IRQ_ENTRIES_PER_BLOCK) * IRQ_ENTRIES_BLOCK_SIZE;
        decoded_stub d = decode_stub(p);
        bool ok = p >= block && p < block + IRQ_ENTRIES_BLOCK_SIZE && d.pushed - IRQ_ENTRIES_BIAS == ~(long)v &&
                  d.jumps_to == reinterpret_cast<const u8 *>(common_interrupt);
        if (!ok && bad++ < 4)
            ktest_fail(t, __FILE__, __LINE__, "vector %#x: stub %p pushes %ld", v, p, d.pushed);
    }
    KT_EXPECT_EQ(t, bad, 0);
}

void system_vector_stubs_push_their_vector(ktest *t)
{
    const struct {
        void (*stub)(void);
        unsigned int vector;
    } cases[] = {
        {oflux_hrtimer_interrupt, 0xf0}, {oflux_reschedule_interrupt, 0xee}, {oflux_critical_interrupt, 0xf1},
        {reschedule_interrupt, 0xfd},    {call_function_interrupt, 0xfc},    {call_function_single_interrupt, 0xfb},
        {irq_move_cleanup_interrupt, 0x20}, {reboot_interrupt, 0xf8},     {x86_platform_ipi, 0xf7},
        {hvq_posted_intr_ipi, 0xf2},     {apic_timer_interrupt, 0xef},       {error_interrupt, 0xfe},
        {spurious_interrupt, 0xff},      {irq_work_interrupt, 0xf6},         {thermal_interrupt, 0xfa},
        {threshold_interrupt, 0xf9},     {hyperv_callback_vector, 0xf3},
    };
    for (const auto &c : cases) {
        decoded_stub d = decode_stub(reinterpret_cast<const u8 *>(c.stub));
        if (d.pushed != ~(long)c.vector)
            ktest_fail(t, __FILE__, __LINE__, "vector %#x pushes %ld", c.vector, d.pushed);
    }
}

// An interrupt stub entered as the processor would (flags, CS, return
// address) comes back with the interrupted registers intact.
void interrupt_stub_returns_to_the_interrupted_code(ktest *t)
{
    trap_env env;
    unsigned long bx = 0x0badcafe, si = 0x5151, di = 0xd1d1;
    const u8 *stub = reinterpret_cast<const u8 *>(interrupt[0xe0 - IRQ_ENTRIES_FIRST_VECTOR]);
    __asm__ __volatile__("pushfl\n\t"
                         "pushl %%cs\n\t"
                         "call *%[s]\n\t"
                         : "+b"(bx), "+S"(si), "+D"(di)
                         : [s] "a"(stub)
                         : "ecx", "edx", "memory", "cc");
    KT_EXPECT_EQ(t, bx, 0x0badcafe);
    KT_EXPECT_EQ(t, si, 0x5151);
    KT_EXPECT_EQ(t, di, 0xd1d1);
    KT_EXPECT(t, hard_irqs_disabled());
}

// The signal information a user fault sends.
void user_faults_get_their_signal_info(ktest *t)
{
    pt_regs regs{};
    regs.ip = 0x08048123;
    regs.cs = __USER_CS;
    siginfo_t info;
    KT_EXPECT(t, fill_trap_info(X86_TRAP_DE, SIGFPE, &regs, &info));
    KT_EXPECT_EQ(t, info.si_code, FPE_INTDIV);
    KT_EXPECT_EQ(t, (unsigned long)info.si_addr, 0x08048123);
    KT_EXPECT(t, fill_trap_info(X86_TRAP_UD, SIGILL, &regs, &info));
    KT_EXPECT_EQ(t, info.si_code, ILL_ILLOPN);
    KT_EXPECT_EQ(t, (unsigned long)info.si_addr, 0x08048123);
    KT_EXPECT(t, fill_trap_info(X86_TRAP_AC, SIGBUS, &regs, &info));
    KT_EXPECT_EQ(t, info.si_signo, SIGBUS);
    KT_EXPECT_EQ(t, info.si_code, BUS_ADRALN);
    KT_EXPECT_EQ(t, (unsigned long)info.si_addr, 0);
    for (int trap : {X86_TRAP_OF, X86_TRAP_BR, X86_TRAP_TS, X86_TRAP_NP, X86_TRAP_SS, X86_TRAP_OLD_MF})
        KT_EXPECT(t, !fill_trap_info(trap, SIGSEGV, &regs, &info));
}

// This CPU's TSS: loaded, its descriptor's limit covers the bitmap and the
// closing word, the bitmap denies every port, and sp0 is the task's.
void tss_is_loaded_with_the_task_stack(ktest *t)
{
    KT_EXPECT_EQ(t, store_tr(), GDT_ENTRY_TSS * 8);
    tss_struct *tss = this_cpu_ptr(&init_tss);
    const desc_struct &d = this_cpu_ptr(&gdt_page)->gdt[GDT_ENTRY_TSS];
    KT_EXPECT_EQ(t, get_desc_base(d), (unsigned long)tss);
    KT_EXPECT_EQ(t, (d.a & 0xffff) | (d.b & 0xf0000), 104 + 8192 + 4 - 1);
    KT_EXPECT_EQ(t, (d.b >> 8) & 0x9d, 0x89); // present 32-bit TSS (busy or not)
    KT_EXPECT_EQ(t, tss->x86_tss.io_bitmap_base, 104);
    KT_EXPECT_EQ(t, tss->x86_tss.ss0, __KERNEL_DS);
    unsigned int open = 0;
    for (unsigned long w : tss->io_bitmap)
        open += w != ~0ul;
    KT_EXPECT_EQ(t, open, 0);
    KT_EXPECT_EQ(t, tss->x86_tss.sp0, (unsigned long)current->stack + THREAD_SIZE - 8);
    // The double-fault task: its own stack, the kernel's page directory.
    const desc_struct &df = this_cpu_ptr(&gdt_page)->gdt[GDT_ENTRY_DOUBLEFAULT_TSS];
    KT_EXPECT_EQ(t, get_desc_base(df), (unsigned long)&doublefault_tss);
    KT_EXPECT_EQ(t, doublefault_tss.x86_tss.ip, (unsigned long)doublefault_fn);
    KT_EXPECT_EQ(t, doublefault_tss.x86_tss.__cr3, read_cr3() & ~0xffful);
    KT_EXPECT_EQ(t, doublefault_tss.x86_tss.cs, __KERNEL_CS);
}

// ---- "ktest.trap_oops": kernel faults without a fixup end in die() with
// the trap's number and error code (a boot of their own: an oops taints).

void ud2_without_fixup()
{
    __asm__ __volatile__("ud2");
}

void oops_carries_the_trap(ktest *t)
{
    if (!ktest_cmdline_has("ktest.trap_oops"))
        return;
    trap_env env;
    {
        die_watch w(DIE_OOPS, on_event::stop_and_skip_ud);
        ud2_without_fixup();
        KT_EXPECT_EQ(t, seen.events, 1);
        KT_EXPECT_EQ(t, seen.trapnr, X86_TRAP_UD);
        KT_EXPECT_STREQ(t, seen.str, "invalid opcode");
        KT_EXPECT_EQ(t, current->thread.trap_nr, X86_TRAP_UD);
    }
    {
        // A selector past the GDT's limit into ES: two bytes, like ud2,
        // for the notifier to step over.
        die_watch w(DIE_OOPS, on_event::stop_and_skip_ud);
        __asm__ __volatile__("movl %0, %%es" ::"r"(0x1234ul) : "memory");
        __asm__ __volatile__("movl %0, %%es" ::"r"((unsigned long)__USER_DS));
        KT_EXPECT_EQ(t, seen.events, 1);
        KT_EXPECT_EQ(t, seen.trapnr, X86_TRAP_GP);
        KT_EXPECT_STREQ(t, seen.str, "general protection fault");
        KT_EXPECT_EQ(t, seen.err, 0x1234); // the selector as the error code (an LDT one)
        KT_EXPECT_EQ(t, current->thread.error_code, 0x1234);
    }
}

// ---- "ktest.double_fault": a kernel stack that is gone; the processor
// cannot push the page fault's frame and switches to the double-fault
// task, which reports and stops.
void double_fault_reports(ktest *)
{
    if (!ktest_cmdline_has("ktest.double_fault"))
        return;
    pr_info("ktest: dropping the kernel stack\n");
    // The timer tick must not land on the double-fault task's stack while
    // it reports: keep IRQ 0 masked at the 8259.
    legacy_pic->mask(0);
    __asm__ __volatile__("movl $0xa0001000, %%esp\n\t"
                         "pushl $0\n\t" ::
                             : "memory");
}

} // namespace

KTEST_SUITE(traps, KTEST_CASE(gates_match_the_table), KTEST_CASE(processor_reads_a_read_only_alias),
            KTEST_CASE(exceptions_reach_their_handlers), KTEST_CASE(frame_holds_the_interrupted_registers),
            KTEST_CASE(int3_returns_past_the_breakpoint), KTEST_CASE(unloadable_segment_returns_as_null),
            KTEST_CASE(faulting_iret_becomes_a_trap), KTEST_CASE(trap_with_hardware_irqs_off_returns_with_them_off),
            KTEST_CASE(trap_over_stalled_root_sees_interrupts_off),
            KTEST_CASE(hardware_breakpoint_reaches_the_debug_handler), KTEST_CASE(kernel_single_step_stops_stepping),
            KTEST_CASE(nmi_entry_reaches_the_handler), KTEST_CASE(vector_stubs_push_their_vector),
            KTEST_CASE(system_vector_stubs_push_their_vector),
            KTEST_CASE(interrupt_stub_returns_to_the_interrupted_code), KTEST_CASE(user_faults_get_their_signal_info),
            KTEST_CASE(tss_is_loaded_with_the_task_stack), KTEST_CASE(oops_carries_the_trap),
            KTEST_CASE(double_fault_reports));

// ---- Stack walks across the interrupt stack, and the frame's stack pointer.

extern "C" void show_stack(task_struct *task, unsigned long *sp);
DECLARE_PER_CPU(void *, hardirq_stack);

namespace {

alignas(THREAD_SIZE) char fake_irq_stack[THREAD_SIZE];
alignas(THREAD_SIZE) char two_blocks[2 * THREAD_SIZE];

// A walk that starts on the hard-interrupt stack prints that stack's part,
// the IRQ marker, and goes on from the interrupted stack pointer saved in
// the stack's first word.
void walk_leaves_the_irq_stack(ktest *t)
{
    void *saved = this_cpu_read(hardirq_stack);
    this_cpu_write(hardirq_stack, static_cast<void *>(fake_irq_stack));
    ktest_capture_begin();
    // Nothing may schedule or run exit work meanwhile: the stack block
    // holds no thread_info.
    preempt_disable();
    unsigned long flags;
    local_irq_save(flags);
    __asm__ __volatile__("movl %%esp, (%[base])\n\t"
                         "movl %[top], %%esp\n\t"
                         "pushl $0\n\t"
                         "pushl $0\n\t"
                         "call show_stack\n\t"
                         "movl (%[base]), %%esp\n\t"
                         "movl $0, (%[base])\n\t"
                         :
                         : [base] "r"(fake_irq_stack), [top] "r"(fake_irq_stack + THREAD_SIZE)
                         : "eax", "ecx", "edx", "memory", "cc");
    local_irq_restore(flags);
    preempt_enable();
    const char *out = ktest_capture_end();
    this_cpu_write(hardirq_stack, saved);
    const char *marker = strstr(out, " <IRQ> ");
    KT_EXPECT(t, marker != nullptr);
    if (marker)
        KT_EXPECT(t, strstr(marker, "run_phase") != nullptr);
}

void frame_stack_pointer_of_a_kernel_frame(ktest *t)
{
    // A frame inside its stack block: the interrupted stack ends at sp.
    auto *mid = reinterpret_cast<pt_regs *>(two_blocks + 1024);
    KT_EXPECT_EQ(t, kernel_stack_pointer(mid), (unsigned long)&mid->sp);
    // A frame at the very top of an interrupt stack: the word saved at
    // the stack's start, or the frame itself when none is saved.
    auto *top = reinterpret_cast<pt_regs *>(two_blocks + THREAD_SIZE - offsetof(pt_regs, sp));
    *reinterpret_cast<unsigned long *>(two_blocks) = 0xc0ffee00;
    KT_EXPECT_EQ(t, kernel_stack_pointer(top), 0xc0ffee00);
    *reinterpret_cast<unsigned long *>(two_blocks) = 0;
    KT_EXPECT_EQ(t, kernel_stack_pointer(top), (unsigned long)top);
}

// A vector handed out by alloc_intr_gate is claimed and gets the kernel's
// interrupt gate.
void alloc_intr_gate_claims_the_vector(ktest *t)
{
    constexpr unsigned int v = 0xe7;
    gate_desc saved = idt_table[v];
    bool was_used = test_bit(v, used_vectors);
    clear_bit(v, used_vectors);
    alloc_intr_gate(v, (const void *)spurious_interrupt);
    KT_EXPECT(t, test_bit(v, used_vectors));
    KT_EXPECT_EQ(t, gate_offset(idt_table[v]), (unsigned long)spurious_interrupt);
    KT_EXPECT_EQ(t, gate_type_of(idt_table[v]), GATE_INTERRUPT);
    KT_EXPECT_EQ(t, gate_segment(idt_table[v]), __KERNEL_CS);
    idt_table[v] = saved;
    if (!was_used)
        clear_bit(v, used_vectors);
}

// An interrupt the pipeline answers 0 for (root stalled) leaves through
// the bare restore: even with a reschedule pending and preemption
// enabled, the interrupted code is not preempted (the test image has no
// scheduler: a preemption here would not come back).
void interrupt_over_stalled_root_skips_exit_work(ktest *t)
{
    trap_env env;
    local_irq_disable();
    int saved = this_cpu_read(__preempt_count);
    const u8 *stub = reinterpret_cast<const u8 *>(interrupt[0xe0 - IRQ_ENTRIES_FIRST_VECTOR]);
    unsigned long after = 0;
    this_cpu_write(__preempt_count, 0);
    __asm__ __volatile__("pushl $0x202\n\t" // a frame with interrupts on
                         "pushl %%cs\n\t"
                         "call *%[s]\n\t"
                         "cli\n\t"
                         "movl $1, %[a]\n"
                         : [a] "+m"(after)
                         : [s] "r"(stub)
                         : "memory", "cc");
    this_cpu_write(__preempt_count, saved);
    KT_EXPECT_EQ(t, after, 1);
}

} // namespace

KTEST_SUITE(traps_stacks, KTEST_CASE(walk_leaves_the_irq_stack), KTEST_CASE(frame_stack_pointer_of_a_kernel_frame),
            KTEST_CASE(alloc_intr_gate_claims_the_vector), KTEST_CASE(interrupt_over_stalled_root_skips_exit_work));
