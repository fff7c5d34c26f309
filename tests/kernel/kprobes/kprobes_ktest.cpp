// Kprobes on this image's own test functions: registration checks,
// aggregates, arming, the single step of each kind of instruction the
// step repairs, nested hits, jprobes, return probes, faults in handlers,
// and probes coming and going while four CPUs run the probed code.
#include <tovix/atomic.h>
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/extable.h>
#include <tovix/irqflags.h>
#include <tovix/kdebug.h>
#include <tovix/kprobes.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

// The probed functions.  Each label marks the instruction a case probes.
asm(".pushsection .text\n"
    ".balign 16\n"
    ".globl kpt_leaf\n"
    "kpt_leaf: movl $42, %eax\n ret\n"
    ".balign 16\n"
    ".globl kpt_ret\n"
    "kpt_ret: movl $7, %eax\n"
    ".globl kpt_ret_ret\n"
    "kpt_ret_ret: ret\n"
    ".balign 16\n"
    ".globl kpt_call\n"
    "kpt_call: call kpt_leaf\n"
    ".globl kpt_call_after\n"
    "kpt_call_after: addl $1, %eax\n ret\n"
    ".balign 16\n"
    ".globl kpt_callind\n"
    "kpt_callind: movl $kpt_leaf, %eax\n"
    ".globl kpt_callind_at\n"
    "kpt_callind_at: call *%eax\n addl $2, %eax\n ret\n"
    ".balign 16\n"
    ".globl kpt_farcall\n"
    "kpt_farcall: lcall $0x60, $kpt_farleaf\n addl $3, %eax\n ret\n"
    "kpt_farleaf: movl $13, %eax\n lret\n"
    ".balign 16\n"
    ".globl kpt_pushf\n"
    "kpt_pushf: pushf\n popl %eax\n ret\n"
    ".balign 16\n"
    ".globl kpt_popf\n"
    "kpt_popf: pushf\n"
    ".globl kpt_popf_at\n"
    "kpt_popf_at: popf\n pushf\n popl %eax\n ret\n"
    ".balign 16\n"
    ".globl kpt_iret\n"
    "kpt_iret: pushf\n pushl %cs\n pushl $1f\n"
    ".globl kpt_iret_at\n"
    "kpt_iret_at: iret\n"
    "1: movl $9, %eax\n ret\n"
    ".balign 16\n"
    ".globl kpt_jmpind\n"
    "kpt_jmpind: movl $1f, %eax\n"
    ".globl kpt_jmpind_at\n"
    "kpt_jmpind_at: jmp *%eax\n"
    " movl $0, %eax\n ret\n"
    "1: movl $11, %eax\n ret\n"
    ".balign 16\n"
    ".globl kpt_jcc\n"
    "kpt_jcc: movl 4(%esp), %eax\n testl %eax, %eax\n"
    ".globl kpt_jcc_at\n"
    "kpt_jcc_at: jz 1f\n movl $1, %eax\n ret\n"
    "1: movl $2, %eax\n ret\n"
    ".balign 16\n"
    ".globl kpt_twobyte\n"
    "kpt_twobyte: movl 4(%esp), %eax\n"
    ".globl kpt_twobyte_at\n"
    "kpt_twobyte_at: bswap %eax\n ret\n"
    ".balign 16\n"
    ".globl kpt_prefix\n"
    "kpt_prefix: .byte 0x3e\n movl 4(%esp), %eax\n"
    ".globl kpt_prefix_at\n"
    "kpt_prefix_at: .byte 0x66\n addw $1, %ax\n ret\n"
    // n, by recursion: kpt_rec(n) = kpt_rec(n - 1) + 1.
    ".balign 16\n"
    ".globl kpt_rec\n"
    "kpt_rec: movl 4(%esp), %eax\n testl %eax, %eax\n jz 1f\n"
    " decl %eax\n pushl %eax\n call kpt_rec\n"
    ".globl kpt_rec_back\n"
    "kpt_rec_back: addl $4, %esp\n incl %eax\n"
    "1: ret\n"
    // Reads the word at the address in its argument.
    ".balign 16\n"
    ".globl kpt_load\n"
    "kpt_load: movl 4(%esp), %eax\n"
    ".globl kpt_load_at\n"
    "kpt_load_at: movl (%eax), %eax\n"
    ".globl kpt_load_resume\n"
    "kpt_load_resume: ret\n"
    // Called by the CPUs of the stress case.
    ".balign 16\n"
    ".globl kpt_hot\n"
    "kpt_hot: movl 4(%esp), %eax\n incl %eax\n ret\n"
    // Called all the time by the same CPUs, while its probe comes and goes.
    ".balign 16\n"
    ".globl kpt_busy\n"
    "kpt_busy: movl 4(%esp), %eax\n"
    ".globl kpt_busy_at\n"
    "kpt_busy_at: addl $1, %eax\n ret\n"
    ".popsection\n");

extern "C" {
int kpt_leaf(void), kpt_ret(void), kpt_call(void), kpt_callind(void), kpt_farcall(void), kpt_iret(void);
int kpt_jmpind(void), kpt_jcc(int), kpt_twobyte(int), kpt_prefix(int), kpt_rec(int), kpt_hot(int), kpt_busy(int);
extern char kpt_busy_at[];
unsigned long kpt_pushf(void), kpt_popf(void);
int kpt_load(const int *);
extern char kpt_ret_ret[], kpt_call_after[], kpt_callind_at[], kpt_popf_at[], kpt_iret_at[], kpt_jmpind_at[];
extern char kpt_jcc_at[], kpt_twobyte_at[], kpt_prefix_at[], kpt_rec_back[], kpt_load_at[], kpt_load_resume[];
// A C function with arguments for the jprobe, and one that sleeps.
__attribute__((noipa)) int kpt_args(int a, int b, int c);
__attribute__((noipa)) int kpt_sleeper(int v);
__attribute__((noipa)) int kpt_exit_now(int v);
extern char kpt_xload_at[];
int kpt_xload(const int *);
}

// Loads a word through an exception-table entry: -EFAULT (-14) for a bad
// address.
asm(".pushsection .text\n"
    ".balign 16\n"
    ".globl kpt_xload\n"
    "kpt_xload: movl 4(%esp), %edx\n movl $-14, %eax\n"
    ".globl kpt_xload_at\n"
    "kpt_xload_at: movl (%edx), %eax\n"
    "kpt_xload_out: ret\n"
    ".popsection\n" _ASM_EXTABLE(kpt_xload_at, kpt_xload_out));

__attribute__((noipa)) int kpt_args(int a, int b, int c)
{
    asm volatile("" ::: "memory");
    return a * 100 + b * 10 + c;
}

// Never returns: the task ends inside the probed call.
__attribute__((noipa)) int kpt_exit_now(int v)
{
    asm volatile("" ::: "memory");
    do_exit(v);
}

struct completion inflight_entered, inflight_release;
__attribute__((noipa)) int kpt_sleeper(int v)
{
    complete(&inflight_entered);
    wait_for_completion(&inflight_release);
    return v + 1;
}

namespace {

// Counters the handlers bump; reset by each case.
struct hit_log {
    int pre, post, fault;
    unsigned long post_ax, post_ip;
};
hit_log hl;

int count_pre(struct kprobe *, struct pt_regs *)
{
    hl.pre++;
    return 0;
}
void count_post(struct kprobe *, struct pt_regs *regs, unsigned long)
{
    hl.post++;
    hl.post_ax = regs->ax;
    hl.post_ip = regs->ip;
}
int count_pre2(struct kprobe *, struct pt_regs *)
{
    hl.fault += 1000; // second member's own counter
    return 0;
}

u8 byte_at(const void *addr) { return *static_cast<const volatile u8 *>(addr); }

// ---------------------------------------------------------------- cases

void registration_errors(ktest *t)
{
    struct row {
        const char *name;
        const char *sym;
        void *addr;
        unsigned int offset;
        int expect;
    };
    static int data_word;
    const row rows[] = {
        {"both symbol and address", "kpt_leaf", (void *)&kpt_leaf, 0, -EINVAL},
        {"neither", nullptr, nullptr, 0, -EINVAL},
        {"unknown symbol", "kpt_no_such_function", nullptr, 0, -ENOENT},
        {"mid-instruction", "kpt_leaf", nullptr, 1, -EILSEQ},
        {"entry text", nullptr, (void *)__entry_text_start, 0, -EINVAL},
        {"kprobes text", nullptr, (void *)&kprobe_int3_handler, 0, -EINVAL},
        {"trampoline", nullptr, (void *)&kretprobe_trampoline, 0, -EINVAL},
        {"blacklisted function", nullptr, (void *)&notify_die, 0, -EINVAL},
        {"not text", nullptr, (void *)&data_word, 0, -EINVAL},
    };
    for (const row &r : rows) {
        struct kprobe kp = {};
        kp.symbol_name = r.sym;
        kp.addr = static_cast<u8 *>(r.addr);
        kp.offset = r.offset;
        kp.pre_handler = count_pre;
        int ret = register_kprobe(&kp);
        if (ret != r.expect) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", r.name, ret, r.expect);
            if (ret == 0)
                unregister_kprobe(&kp);
        }
    }
    KT_EXPECT_EQ(t, byte_at((void *)&kpt_leaf), 0xb8);

    // The same record twice; a second break handler at one address.
    struct kprobe kp = {};
    kp.symbol_name = "kpt_leaf";
    kp.pre_handler = count_pre;
    KT_EXPECT_EQ(t, register_kprobe(&kp), 0);
    kp.symbol_name = nullptr; // addr was filled in
    KT_EXPECT_EQ(t, register_kprobe(&kp), -EINVAL);
    unregister_kprobe(&kp);
    // Unregistering again is skipped silently.
    unregister_kprobe(&kp);
    KT_EXPECT(t, kp.addr == nullptr);

    struct jprobe j1 = {}, j2 = {};
    j1.kp.addr = reinterpret_cast<u8 *>(&kpt_args);
    j1.entry = reinterpret_cast<void *>(&kpt_args);
    j2 = j1;
    KT_EXPECT_EQ(t, register_jprobe(&j1), 0);
    KT_EXPECT_EQ(t, register_jprobe(&j2), -EEXIST);
    unregister_jprobe(&j1);
    KT_EXPECT(t, get_kprobe((void *)&kpt_args) == nullptr);

    // A jprobe handler must be a function's start.
    struct jprobe j3 = {};
    j3.kp.addr = reinterpret_cast<u8 *>(&kpt_args);
    j3.entry = reinterpret_cast<char *>(&kpt_args) + 1;
    KT_EXPECT_EQ(t, register_jprobe(&j3), -EINVAL);

    // Functions the trap and notifier paths run are never probed, wherever
    // they are defined.
    static const char *const never[] = {
        "do_int3", "do_debug", "do_general_protection", "__die", "oops_begin", "do_nmi",
        "do_page_fault", "vmalloc_fault", "spurious_fault", "notify_die", "notifier_call_chain",
        "atomic_notifier_call_chain", "preempt_schedule", "preempt_count_add", "preempt_count_sub",
    };
    for (const char *name : never) {
        struct kprobe nk = {};
        nk.symbol_name = name;
        int ret = register_kprobe(&nk);
        if (ret != -EINVAL) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected -EINVAL", name, ret);
            if (ret == 0)
                unregister_kprobe(&nk);
        }
    }

    // No return probe on the context switch; an unknown symbol is -ENOENT
    // for a return probe too.
    struct kretprobe rsw = {};
    rsw.kp.symbol_name = "__switch_to";
    rsw.handler = [](struct kretprobe_instance *, struct pt_regs *) { return 0; };
    KT_EXPECT_EQ(t, register_kretprobe(&rsw), -EINVAL);
    struct kretprobe rnone = {};
    rnone.kp.symbol_name = "kpt_no_such_function";
    KT_EXPECT_EQ(t, register_kretprobe(&rnone), -ENOENT);

    // Array forms: num <= 0, and rollback on the first failure.
    KT_EXPECT_EQ(t, register_kprobes(nullptr, 0), -EINVAL);
    struct kprobe good = {}, bad = {};
    good.addr = reinterpret_cast<u8 *>(&kpt_leaf);
    bad.symbol_name = "kpt_no_such_function";
    struct kprobe *arr[] = {&good, &bad};
    KT_EXPECT_EQ(t, register_kprobes(arr, 2), -ENOENT);
    KT_EXPECT(t, get_kprobe((void *)&kpt_leaf) == nullptr);
    KT_EXPECT_EQ(t, byte_at((void *)&kpt_leaf), 0xb8);
}

// A single probe on each kind of instruction the step must repair; the
// function's result shows the step went where the original would have.
void step_each_instruction_kind(ktest *t)
{
    struct row {
        const char *name;
        void *at;
        int (*run)(void);
        int expect;
    };
    static int (*const jcc0)(void) = [] { return kpt_jcc(0); };
    static int (*const jcc1)(void) = [] { return kpt_jcc(5); };
    static int (*const twob)(void) = [] { return kpt_twobyte(0x11223344); };
    static int (*const pfx)(void) = [] { return kpt_prefix(0x1234ffff); };
    static int (*const pfx0)(void) = [] { return kpt_prefix(0x00010002); };
    const row rows[] = {
        {"mov", (void *)&kpt_leaf, kpt_leaf, 42},
        {"ret", kpt_ret_ret, kpt_ret, 7},
        {"call rel32", (void *)&kpt_call, kpt_call, 43},
        {"indirect call", kpt_callind_at, kpt_callind, 44},
        {"far call", (void *)&kpt_farcall, kpt_farcall, 16},
        {"iret", kpt_iret_at, kpt_iret, 9},
        {"indirect jmp", kpt_jmpind_at, kpt_jmpind, 11},
        {"jcc taken", kpt_jcc_at, jcc0, 2},
        {"jcc not taken", kpt_jcc_at, jcc1, 1},
        {"0x0F opcode", kpt_twobyte_at, twob, 0x44332211},
        {"operand-size prefix", kpt_prefix_at, pfx, 0x12340000},
        {"segment prefix", (void *)&kpt_prefix, pfx0, 0x00010003},
    };
    for (const row &r : rows) {
        hl = {};
        struct kprobe kp = {};
        kp.addr = static_cast<u8 *>(r.at);
        kp.pre_handler = count_pre;
        kp.post_handler = count_post;
        u8 orig = byte_at(r.at);
        int ret = register_kprobe(&kp);
        if (ret) {
            ktest_fail(t, __FILE__, __LINE__, "%s: register %d", r.name, ret);
            continue;
        }
        if (byte_at(r.at) != BREAKPOINT_INSTRUCTION)
            ktest_fail(t, __FILE__, __LINE__, "%s: not armed", r.name);
        int got = 0;
        for (int i = 0; i < 3; i++)
            got = r.run();
        unregister_kprobe(&kp);
        if (got != r.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: returned %#x, expected %#x", r.name, got, r.expect);
        if (hl.pre != 3 || hl.post != 3)
            ktest_fail(t, __FILE__, __LINE__, "%s: pre %d post %d, expected 3 each", r.name, hl.pre, hl.post);
        if (byte_at(r.at) != orig)
            ktest_fail(t, __FILE__, __LINE__, "%s: text not restored", r.name);
        if (kp.nmissed)
            ktest_fail(t, __FILE__, __LINE__, "%s: %lu missed", r.name, kp.nmissed);
    }
}

// pushf in the copy: the pushed word has no trap flag and the caller's
// interrupt flag; popf: the interrupt flag it loads survives the step.
void pushf_and_popf_keep_the_flags(ktest *t)
{
    for (int irqs_on = 0; irqs_on < 2; irqs_on++) {
        unsigned long flags;
        local_irq_save(flags);
        if (irqs_on)
            local_irq_enable();
        unsigned long plain = kpt_pushf();
        struct kprobe kp = {};
        kp.addr = reinterpret_cast<u8 *>(&kpt_pushf);
        kp.pre_handler = count_pre;
        local_irq_restore(flags);
        KT_EXPECT_EQ(t, register_kprobe(&kp), 0);
        local_irq_save(flags);
        if (irqs_on)
            local_irq_enable();
        hl = {};
        unsigned long probed = kpt_pushf();
        local_irq_restore(flags);
        unregister_kprobe(&kp);
        KT_EXPECT_EQ(t, hl.pre, 1);
        KT_EXPECT_EQ(t, probed & 0x100, 0);
        // A trap in a stalled root stage hands the code back its frame
        // without the interrupt flag; the copy's pushed word says the same.
        KT_EXPECT_EQ(t, probed & 0x200, irqs_on ? (plain & 0x200) : 0);
    }

    unsigned long plain_popf = kpt_popf();
    struct kprobe kp = {};
    kp.addr = reinterpret_cast<u8 *>(kpt_popf_at);
    kp.pre_handler = count_pre;
    KT_EXPECT_EQ(t, register_kprobe(&kp), 0);
    KT_EXPECT(t, kp.ainsn.if_modifier);
    hl = {};
    unsigned long after = kpt_popf();
    unregister_kprobe(&kp);
    KT_EXPECT_EQ(t, hl.pre, 1);
    KT_EXPECT_EQ(t, after & 0x100, 0);
    KT_EXPECT_EQ(t, after & 0x200, plain_popf & 0x200);
}

// A post-handler sees the registers after the instruction; a pre-handler
// answering 1 has moved execution itself: no step, no post-handler.
int redirect_pre(struct kprobe *, struct pt_regs *regs)
{
    hl.pre++;
    regs->ax = 99;
    regs->ip = (unsigned long)kpt_ret_ret;
    return 1;
}

void handlers_see_and_change_the_registers(ktest *t)
{
    hl = {};
    struct kprobe kp = {};
    kp.addr = reinterpret_cast<u8 *>(&kpt_ret);
    kp.pre_handler = count_pre;
    kp.post_handler = count_post;
    KT_EXPECT_EQ(t, register_kprobe(&kp), 0);
    KT_EXPECT_EQ(t, kpt_ret(), 7);
    unregister_kprobe(&kp);
    KT_EXPECT_EQ(t, hl.post_ax, 7);
    KT_EXPECT_EQ(t, hl.post_ip, (unsigned long)kpt_ret_ret);

    hl = {};
    struct kprobe kr = {};
    kr.addr = reinterpret_cast<u8 *>(&kpt_ret);
    kr.pre_handler = redirect_pre;
    kr.post_handler = count_post;
    KT_EXPECT_EQ(t, register_kprobe(&kr), 0);
    KT_EXPECT_EQ(t, kpt_ret(), 99);
    // The hit is over: a later probe hit is not taken for a nested one.
    KT_EXPECT_EQ(t, kpt_ret(), 99);
    KT_EXPECT(t, !kprobe_running());
    unregister_kprobe(&kr);
    KT_EXPECT_EQ(t, hl.pre, 2);
    KT_EXPECT_EQ(t, hl.post, 0);
    KT_EXPECT_EQ(t, kr.nmissed, 0);
    KT_EXPECT_EQ(t, kpt_ret(), 7);
}

// Two probes at one address share an aggregate; disabling one member keeps
// the breakpoint, disabling both removes it; unregistering one of two
// leaves a working aggregate, the last frees it.
void aggregates_and_disabling(ktest *t)
{
    hl = {};
    struct kprobe a = {}, b = {};
    a.addr = b.addr = reinterpret_cast<u8 *>(&kpt_leaf);
    a.pre_handler = count_pre;
    b.pre_handler = count_pre2;
    b.post_handler = count_post;
    KT_EXPECT_EQ(t, register_kprobe(&a), 0);
    KT_EXPECT_EQ(t, register_kprobe(&b), 0);
    struct kprobe *ap = get_kprobe((void *)&kpt_leaf);
    KT_EXPECT(t, ap && ap != &a && ap != &b);
    KT_EXPECT_EQ(t, kpt_leaf(), 42);
    KT_EXPECT_EQ(t, hl.pre, 1);
    KT_EXPECT_EQ(t, hl.fault, 1000);
    KT_EXPECT_EQ(t, hl.post, 1);

    KT_EXPECT_EQ(t, disable_kprobe(&a), 0);
    KT_EXPECT_EQ(t, byte_at((void *)&kpt_leaf), BREAKPOINT_INSTRUCTION);
    KT_EXPECT_EQ(t, kpt_leaf(), 42);
    KT_EXPECT_EQ(t, hl.pre, 1);
    KT_EXPECT_EQ(t, hl.fault, 2000);
    KT_EXPECT_EQ(t, disable_kprobe(&b), 0);
    KT_EXPECT_EQ(t, byte_at((void *)&kpt_leaf), 0xb8);
    KT_EXPECT_EQ(t, kpt_leaf(), 42);
    KT_EXPECT_EQ(t, hl.fault, 2000);
    KT_EXPECT_EQ(t, enable_kprobe(&a), 0);
    KT_EXPECT_EQ(t, byte_at((void *)&kpt_leaf), BREAKPOINT_INSTRUCTION);
    KT_EXPECT_EQ(t, kpt_leaf(), 42);
    KT_EXPECT_EQ(t, hl.pre, 2);
    KT_EXPECT_EQ(t, hl.fault, 2000);
    KT_EXPECT_EQ(t, enable_kprobe(&b), 0);

    unregister_kprobe(&a);
    KT_EXPECT(t, get_kprobe((void *)&kpt_leaf) == ap);
    KT_EXPECT_EQ(t, kpt_leaf(), 42);
    KT_EXPECT_EQ(t, hl.pre, 2);
    KT_EXPECT_EQ(t, hl.fault, 3000);
    unregister_kprobe(&b);
    KT_EXPECT(t, get_kprobe((void *)&kpt_leaf) == nullptr);
    KT_EXPECT_EQ(t, byte_at((void *)&kpt_leaf), 0xb8);

    // Not registered.
    KT_EXPECT_EQ(t, disable_kprobe(&a), -EINVAL);
    KT_EXPECT_EQ(t, enable_kprobe(&a), -EINVAL);

    // A probe registered disabled stays unarmed until enabled.
    struct kprobe c = {};
    c.addr = reinterpret_cast<u8 *>(&kpt_leaf);
    c.pre_handler = count_pre;
    c.flags = KPROBE_FLAG_DISABLED | KPROBE_FLAG_GONE;
    KT_EXPECT_EQ(t, register_kprobe(&c), 0);
    KT_EXPECT_EQ(t, c.flags, KPROBE_FLAG_DISABLED);
    KT_EXPECT_EQ(t, byte_at((void *)&kpt_leaf), 0xb8);
    KT_EXPECT_EQ(t, enable_kprobe(&c), 0);
    KT_EXPECT_EQ(t, byte_at((void *)&kpt_leaf), BREAKPOINT_INSTRUCTION);
    unregister_kprobe(&c);
}

// A probe hit inside another probe's handler counts a miss and only steps.
struct kprobe inner_kp;
int outer_pre(struct kprobe *, struct pt_regs *)
{
    hl.pre++;
    hl.post_ax = (unsigned long)kpt_ret();
    return 0;
}

void nested_hit_counts_a_miss(ktest *t)
{
    hl = {};
    struct kprobe outer = {};
    outer.addr = reinterpret_cast<u8 *>(&kpt_leaf);
    outer.pre_handler = outer_pre;
    inner_kp = {};
    inner_kp.addr = reinterpret_cast<u8 *>(&kpt_ret);
    inner_kp.pre_handler = count_pre;
    inner_kp.post_handler = count_post;
    KT_EXPECT_EQ(t, register_kprobe(&outer), 0);
    KT_EXPECT_EQ(t, register_kprobe(&inner_kp), 0);
    KT_EXPECT_EQ(t, kpt_leaf(), 42);
    KT_EXPECT_EQ(t, hl.pre, 1);     // the outer only
    KT_EXPECT_EQ(t, hl.post, 0);    // the inner's handlers never ran
    KT_EXPECT_EQ(t, hl.post_ax, 7); // the inner function still worked
    KT_EXPECT_EQ(t, inner_kp.nmissed, 1);
    KT_EXPECT_EQ(t, outer.nmissed, 0);
    KT_EXPECT_EQ(t, kpt_ret(), 7);
    KT_EXPECT_EQ(t, hl.pre, 2); // called directly, the inner runs
    unregister_kprobe(&outer);
    unregister_kprobe(&inner_kp);
}

// The jprobe's handler sees the arguments, may scribble on them, and the
// probed function still gets the originals.
int jp_a, jp_b, jp_c, jp_calls;
int kpt_args_entry(int a, int b, int c)
{
    jp_a = a;
    jp_b = b;
    jp_c = c;
    jp_calls++;
    a = b = c = 0;
    asm volatile("" ::"r"(a), "r"(b), "r"(c));
    jprobe_return();
    return 0;
}

void jprobe_sees_the_arguments(ktest *t)
{
    struct jprobe jp = {};
    jp.kp.symbol_name = "kpt_args";
    jp.entry = reinterpret_cast<void *>(&kpt_args_entry);
    jp_calls = 0;
    KT_EXPECT_EQ(t, register_jprobe(&jp), 0);
    KT_EXPECT_EQ(t, kpt_args(1, 2, 3), 123);
    KT_EXPECT_EQ(t, jp_a, 1);
    KT_EXPECT_EQ(t, jp_b, 2);
    KT_EXPECT_EQ(t, jp_c, 3);
    KT_EXPECT_EQ(t, kpt_args(4, 5, 6), 456);
    KT_EXPECT_EQ(t, jp_calls, 2);
    KT_EXPECT_EQ(t, jp_c, 6);
    KT_EXPECT(t, !kprobe_running());
    // A kprobe beside the jprobe: both run.
    hl = {};
    struct kprobe kp = {};
    kp.addr = reinterpret_cast<u8 *>(&kpt_args);
    kp.pre_handler = count_pre;
    KT_EXPECT_EQ(t, register_kprobe(&kp), 0);
    KT_EXPECT_EQ(t, kpt_args(7, 8, 9), 789);
    KT_EXPECT_EQ(t, jp_calls, 3);
    KT_EXPECT_EQ(t, hl.pre, 1);
    unregister_kprobe(&kp);
    unregister_jprobe(&jp);
    KT_EXPECT_EQ(t, kpt_args(1, 1, 1), 111);
    KT_EXPECT_EQ(t, jp_calls, 3);
}

// Return probes on a recursive function: each return in turn, innermost
// first, each with its own return address; two probes both see the real
// return address.
constexpr int MAX_LOG = 32;
struct ret_log {
    int n;
    unsigned long ax[MAX_LOG];
    unsigned long ret[MAX_LOG];
};
ret_log rl1, rl2;

int log_ret1(struct kretprobe_instance *ri, struct pt_regs *regs)
{
    if (rl1.n < MAX_LOG) {
        rl1.ax[rl1.n] = regs->ax;
        rl1.ret[rl1.n] = (unsigned long)ri->ret_addr;
    }
    rl1.n++;
    return 0;
}
int log_ret2(struct kretprobe_instance *ri, struct pt_regs *regs)
{
    if (rl2.n < MAX_LOG) {
        rl2.ax[rl2.n] = regs->ax;
        rl2.ret[rl2.n] = (unsigned long)ri->ret_addr;
    }
    rl2.n++;
    return 0;
}

__attribute__((noipa)) int call_rec(int n)
{
    int r = kpt_rec(n);
    asm volatile("" ::: "memory");
    return r;
}

void kretprobes_on_a_recursive_function(ktest *t)
{
    struct kretprobe r1 = {}, r2 = {};
    r1.kp.addr = r2.kp.addr = reinterpret_cast<u8 *>(&kpt_rec);
    r1.handler = log_ret1;
    r2.handler = log_ret2;
    r1.maxactive = r2.maxactive = 20;
    KT_EXPECT_EQ(t, register_kretprobe(&r1), 0);
    KT_EXPECT_EQ(t, register_kretprobe(&r2), 0);
    rl1 = {};
    rl2 = {};
    KT_EXPECT_EQ(t, call_rec(4), 4);
    KT_EXPECT_EQ(t, rl1.n, 5);
    KT_EXPECT_EQ(t, rl2.n, 5);
    for (int i = 0; i < 5 && i < rl1.n; i++) {
        KT_EXPECT_EQ(t, rl1.ax[i], i);
        KT_EXPECT_EQ(t, rl2.ax[i], i);
        KT_EXPECT_EQ(t, rl1.ret[i], rl2.ret[i]);
        if (i < 4)
            KT_EXPECT_EQ(t, rl1.ret[i], (unsigned long)kpt_rec_back);
        else
            KT_EXPECT(t, rl1.ret[i] != (unsigned long)kpt_rec_back &&
                             rl1.ret[i] != (unsigned long)&kretprobe_trampoline);
    }
    KT_EXPECT_EQ(t, r1.nmissed, 0);
    unregister_kretprobe(&r1);
    unregister_kretprobe(&r2);
    KT_EXPECT_EQ(t, call_rec(3), 3);
    KT_EXPECT_EQ(t, rl1.n, 5);
}

// maxactive 0 gives max(10, 2 x possible CPUs) instances; calls beyond
// them are missed but still return.
void kretprobe_instances_and_misses(ktest *t)
{
    struct kretprobe rp = {};
    rp.kp.addr = reinterpret_cast<u8 *>(&kpt_rec);
    rp.handler = log_ret1;
    rp.maxactive = 0;
    KT_EXPECT_EQ(t, register_kretprobe(&rp), 0);
    int expect = 2 * (int)num_possible_cpus() > 10 ? 2 * (int)num_possible_cpus() : 10;
    KT_EXPECT_EQ(t, rp.maxactive, expect);
    int free_count = 0;
    struct kretprobe_instance *ri;
    hlist_for_each_entry(ri, &rp.free_instances, hlist) free_count++;
    KT_EXPECT_EQ(t, free_count, expect);

    rl1 = {};
    int depth = expect + 5; // calls: depth + 1
    KT_EXPECT_EQ(t, call_rec(depth), depth);
    KT_EXPECT_EQ(t, rl1.n, expect);
    KT_EXPECT_EQ(t, rp.nmissed, depth + 1 - expect);
    free_count = 0;
    hlist_for_each_entry(ri, &rp.free_instances, hlist) free_count++;
    KT_EXPECT_EQ(t, free_count, expect);
    unregister_kretprobe(&rp);
}

// Unregistering a return probe while a probed call sleeps: the call
// returns normally and its orphaned instance goes when it does.

int inflight_result;
struct completion inflight_done;
int inflight_thread(void *)
{
    inflight_result = kpt_sleeper(41);
    complete(&inflight_done);
    return 0;
}

void unregister_with_a_call_in_flight(ktest *t)
{
    init_completion(&inflight_entered);
    init_completion(&inflight_release);
    init_completion(&inflight_done);
    struct kretprobe rp = {};
    rp.kp.symbol_name = "kpt_sleeper";
    rp.handler = log_ret1;
    rl1 = {};
    KT_EXPECT_EQ(t, register_kretprobe(&rp), 0);
    struct task_struct *k = kthread_run(inflight_thread, nullptr, "kpt_inflight");
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k)) {
        unregister_kretprobe(&rp);
        return;
    }
    wait_for_completion(&inflight_entered);
    unregister_kretprobe(&rp);
    complete(&inflight_release);
    wait_for_completion(&inflight_done);
    KT_EXPECT_EQ(t, inflight_result, 42);
    KT_EXPECT_EQ(t, rl1.n, 0);
}

// A task that dies inside a probed call gives its instance back when the
// scheduler lets it go.
int exit_thread(void *) { return kpt_exit_now(0); }
atomic_t exit_entries;
int count_entry(struct kretprobe_instance *, struct pt_regs *)
{
    atomic_inc(&exit_entries);
    return 0;
}

int free_instances(struct kretprobe *rp)
{
    int n = 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&rp->lock, flags);
    struct kretprobe_instance *ri;
    hlist_for_each_entry(ri, &rp->free_instances, hlist) n++;
    raw_spin_unlock_irqrestore(&rp->lock, flags);
    return n;
}

void dead_task_releases_its_instances(ktest *t)
{
    struct kretprobe rp = {};
    rp.kp.symbol_name = "kpt_exit_now";
    rp.handler = log_ret1;
    rp.entry_handler = count_entry;
    rp.maxactive = 3;
    atomic_set(&exit_entries, 0);
    rl1 = {};
    KT_EXPECT_EQ(t, register_kretprobe(&rp), 0);
    for (int i = 0; i < 3; i++) {
        struct task_struct *k = kthread_run(exit_thread, nullptr, "kpt_exit/%d", i);
        KT_EXPECT(t, !IS_ERR(k));
    }
    // Each entry takes an instance; each death gives one back.  Waited
    // for as a condition: a leak hangs here and the run's limit fails it.
    while (atomic_read(&exit_entries) != 3 || free_instances(&rp) != 3)
        schedule_timeout_interruptible(1);
    KT_EXPECT_EQ(t, rl1.n, 0);
    KT_EXPECT_EQ(t, rp.nmissed, 0);
    unregister_kretprobe(&rp);
}

// Faults in a handler: offered to the probe's fault handler first, then
// the exception table; each counts a miss.
int load_pre_bad(struct kprobe *, struct pt_regs *)
{
    hl.pre++;
    hl.post_ax = (unsigned long)kpt_load(reinterpret_cast<const int *>(0x10));
    return 0;
}
int load_fault(struct kprobe *, struct pt_regs *regs, int trapnr)
{
    hl.fault++;
    if (trapnr != 14 || regs->ip != (unsigned long)kpt_load_at)
        return 0;
    regs->ax = 0x5a5a;
    regs->ip = (unsigned long)kpt_load_resume;
    return 1;
}
int probe_read_pre(struct kprobe *, struct pt_regs *)
{
    int v;
    hl.pre++;
    hl.post_ax = (unsigned long)probe_kernel_read(&v, reinterpret_cast<const void *>(0x10), sizeof(v));
    return 0;
}

void faults_in_handlers(ktest *t)
{
    hl = {};
    struct kprobe kp = {};
    kp.addr = reinterpret_cast<u8 *>(&kpt_leaf);
    kp.pre_handler = load_pre_bad;
    kp.fault_handler = load_fault;
    KT_EXPECT_EQ(t, register_kprobe(&kp), 0);
    KT_EXPECT_EQ(t, kpt_leaf(), 42);
    unregister_kprobe(&kp);
    KT_EXPECT_EQ(t, hl.pre, 1);
    KT_EXPECT_EQ(t, hl.fault, 1);
    KT_EXPECT_EQ(t, hl.post_ax, 0x5a5a);
    KT_EXPECT_EQ(t, kp.nmissed, 1);

    hl = {};
    struct kprobe kx = {};
    kx.addr = reinterpret_cast<u8 *>(&kpt_leaf);
    kx.pre_handler = probe_read_pre;
    KT_EXPECT_EQ(t, register_kprobe(&kx), 0);
    KT_EXPECT_EQ(t, kpt_leaf(), 42);
    unregister_kprobe(&kx);
    KT_EXPECT_EQ(t, hl.pre, 1);
    KT_EXPECT_EQ(t, (long)hl.post_ax, -EFAULT);
    KT_EXPECT_EQ(t, kx.nmissed, 1);

    // A fault in the stepped copy is replayed against the original
    // instruction, whose exception-table entry then applies.
    hl = {};
    struct kprobe kc = {};
    kc.addr = reinterpret_cast<u8 *>(kpt_xload_at);
    kc.pre_handler = count_pre;
    kc.post_handler = count_post;
    KT_EXPECT_EQ(t, register_kprobe(&kc), 0);
    int word = 77;
    KT_EXPECT_EQ(t, kpt_xload(&word), 77);
    KT_EXPECT_EQ(t, kpt_xload(reinterpret_cast<const int *>(0x10)), -EFAULT);
    KT_EXPECT(t, !kprobe_running());
    unregister_kprobe(&kc);
    KT_EXPECT_EQ(t, hl.pre, 2);
    KT_EXPECT_EQ(t, hl.post, 1);
    KT_EXPECT_EQ(t, kc.nmissed, 0);
}

// Four CPUs call kpt_hot while a kprobe and a kretprobe on it come and go
// 100 times; each round the CPUs make a known number of calls while armed.
constexpr int STRESS_ROUNDS = 100;
constexpr int CALLS_PER_ROUND = 25;
atomic_t stress_go, stress_done, stress_stop;
atomic_t kp_hits, rp_hits, busy_wrong;
int stress_cpus;
struct completion stress_exited[4];

int stress_pre(struct kprobe *, struct pt_regs *)
{
    atomic_inc(&kp_hits);
    return 0;
}
int stress_ret(struct kretprobe_instance *, struct pt_regs *regs)
{
    if (regs->ax != 0)
        atomic_inc(&rp_hits);
    return 0;
}

int stress_thread(void *arg)
{
    int idx = (int)(long)arg;
    int seen = 0;
    while (!atomic_read(&stress_stop)) {
        int go = atomic_read(&stress_go);
        if (go == seen) {
            // Between rounds: the other probe is being armed and removed
            // under these calls.
            for (int i = 0; i < 20; i++)
                if (kpt_busy(i) != i + 1)
                    atomic_inc(&busy_wrong);
            schedule_timeout_interruptible(1); // a poll: the loop re-reads the round
            continue;
        }
        seen = go;
        for (int i = 0; i < CALLS_PER_ROUND; i++)
            kpt_hot(i);
        atomic_inc(&stress_done);
    }
    complete(&stress_exited[idx]);
    return 0;
}

void probes_come_and_go_under_load(ktest *t)
{
    stress_cpus = 0;
    atomic_set(&stress_go, 0);
    atomic_set(&stress_done, 0);
    atomic_set(&stress_stop, 0);
    atomic_set(&kp_hits, 0);
    atomic_set(&rp_hits, 0);
    atomic_set(&busy_wrong, 0);
    u8 busy_orig = byte_at(kpt_busy_at);
    u8 orig[5];
    memcpy(orig, (void *)&kpt_hot, sizeof(orig));

    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if (stress_cpus == 4)
            break;
        init_completion(&stress_exited[stress_cpus]);
        struct task_struct *k = kthread_create(stress_thread, (void *)(long)stress_cpus, "kpt_stress/%u", cpu);
        if (IS_ERR(k)) {
            ktest_fail(t, __FILE__, __LINE__, "no thread for CPU %u", cpu);
            continue;
        }
        kthread_bind(k, cpu);
        wake_up_process(k);
        stress_cpus++;
    }

    unsigned long total_missed = 0;
    int total_rp_missed = 0;
    for (int round = 1; round <= STRESS_ROUNDS; round++) {
        struct kprobe kp = {};
        kp.addr = reinterpret_cast<u8 *>(&kpt_hot);
        kp.pre_handler = stress_pre;
        struct kretprobe rp = {};
        rp.kp.addr = reinterpret_cast<u8 *>(&kpt_hot);
        rp.handler = stress_ret;
        struct kprobe busy = {};
        busy.addr = reinterpret_cast<u8 *>(kpt_busy_at);
        busy.pre_handler = count_pre;
        if (register_kprobe(&busy) != 0) {
            ktest_fail(t, __FILE__, __LINE__, "round %d: busy probe refused", round);
            break;
        }
        unregister_kprobe(&busy);
        if (register_kprobe(&kp) != 0 || register_kretprobe(&rp) != 0) {
            ktest_fail(t, __FILE__, __LINE__, "round %d: registration failed", round);
            break;
        }
        atomic_set(&stress_go, round);
        while (atomic_read(&stress_done) < round * stress_cpus)
            schedule_timeout_interruptible(1);
        unregister_kprobe(&kp);
        unregister_kretprobe(&rp);
        total_missed += kp.nmissed;
        total_rp_missed += rp.nmissed;
    }
    atomic_set(&stress_stop, 1);
    for (int i = 0; i < stress_cpus; i++)
        wait_for_completion(&stress_exited[i]);

    long calls = (long)STRESS_ROUNDS * CALLS_PER_ROUND * stress_cpus;
    KT_EXPECT_EQ(t, atomic_read(&kp_hits) + (long)total_missed, calls);
    KT_EXPECT_EQ(t, atomic_read(&rp_hits) + total_rp_missed, calls);
    KT_EXPECT_EQ(t, memcmp(orig, (void *)&kpt_hot, sizeof(orig)), 0);
    KT_EXPECT_EQ(t, atomic_read(&busy_wrong), 0);
    KT_EXPECT_EQ(t, byte_at(kpt_busy_at), busy_orig);
    KT_EXPECT(t, get_kprobe((void *)&kpt_hot) == nullptr);
    KT_EXPECT_EQ(t, kpt_hot(1), 2);
}

// The boost test on the opcodes the table and the rules name.
void instruction_slots_are_reused(ktest *t)
{
    // 300 probes' worth of slots: a second page, then both given back.
    static u8 *slots[300];
    for (int i = 0; i < 300; i++) {
        slots[i] = __get_insn_slot(&kprobe_insn_slots);
        if (!slots[i]) {
            ktest_fail(t, __FILE__, __LINE__, "slot %d: none", i);
            return;
        }
    }
    for (int i = 0; i < 300; i++)
        for (int j = i + 1; j < 300; j += 37)
            if (slots[i] == slots[j])
                ktest_fail(t, __FILE__, __LINE__, "slot %d handed out twice", i);
    for (int i = 0; i < 300; i++)
        __free_insn_slot(&kprobe_insn_slots, slots[i], i & 1);
    u8 *again = __get_insn_slot(&kprobe_insn_slots);
    KT_EXPECT(t, again != nullptr);
    __free_insn_slot(&kprobe_insn_slots, again, 0);
}

} // namespace

KTEST_SUITE(kprobes, KTEST_CASE(registration_errors), KTEST_CASE(step_each_instruction_kind),
            KTEST_CASE(pushf_and_popf_keep_the_flags), KTEST_CASE(handlers_see_and_change_the_registers),
            KTEST_CASE(aggregates_and_disabling), KTEST_CASE(nested_hit_counts_a_miss),
            KTEST_CASE(jprobe_sees_the_arguments), KTEST_CASE(kretprobes_on_a_recursive_function),
            KTEST_CASE(kretprobe_instances_and_misses), KTEST_CASE(unregister_with_a_call_in_flight), KTEST_CASE(dead_task_releases_its_instances),
            KTEST_CASE(faults_in_handlers), KTEST_CASE(instruction_slots_are_reused),
            KTEST_CASE(probes_come_and_go_under_load));
