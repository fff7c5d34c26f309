// The FPU state of tasks, driven by real FPU instructions in test tasks:
// the first instruction of a task traps and loads the initial image, a
// switch saves the owner's registers, fork copies the image, exec and a
// corrupt image drop it, and the signal-frame code writes and reads the
// FPU part of a frame (in a kernel buffer, under the kernel's address
// limit).  Kernel code is built without x87 and SSE, so the registers the
// cases load are theirs alone.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <tovix/x86/fpu-internal.h>
#include <tovix/x86/xsave.h>
#include <uapi/tovix/sigcontext.h>
#include <uapi/tovix/signal.h>

#include "../sched/ktask.h"

namespace {

// ---- The registers, read and written by the task under test.

u16 read_cw()
{
    u16 cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    return cw;
}
void load_cw(u16 cw) { __asm__ __volatile__("fldcw %0" ::"m"(cw)); }
u32 read_mxcsr()
{
    u32 v;
    __asm__ __volatile__("stmxcsr %0" : "=m"(v));
    return v;
}
void load_mxcsr(u32 v) { __asm__ __volatile__("ldmxcsr %0" ::"m"(v)); }

struct vec32 {
    u32 w[8];
};
bool operator==(const vec32 &a, const vec32 &b) { return !memcmp(&a, &b, sizeof(a)); }

void load_xmm0(const vec32 &v) { __asm__ __volatile__("movups %0, %%xmm0" ::"m"(v.w[0])); }
vec32 read_xmm0()
{
    vec32 v{};
    __asm__ __volatile__("movups %%xmm0, %0" : "=m"(v.w[0]));
    return v;
}
bool has_avx() { return boot_cpu_has(X86_FEATURE_AVX) && (pcntxt_mask & XSTATE_YMM); }
void load_ymm0(const vec32 &v) { __asm__ __volatile__("vmovdqu %0, %%ymm0" ::"m"(v)); }
vec32 read_ymm0()
{
    vec32 v;
    __asm__ __volatile__("vmovdqu %%ymm0, %0" : "=m"(v));
    return v;
}

vec32 pattern(u32 seed)
{
    vec32 v;
    for (unsigned int i = 0; i < 8; i++)
        v.w[i] = seed * 0x01010101u + i;
    return v;
}

// The upper half of ymm0 only.
bool upper_equal(const vec32 &a, const vec32 &b) { return !memcmp(&a.w[4], &b.w[4], 16); }

bool ts_set() { return read_cr0() & X86_CR0_TS; }

// Runs fn(t) in a fresh kernel test task: its own FPU history, its own
// pending signals.
void in_task(ktest *t, void (*fn)(ktest *))
{
    struct call {
        ktest *t;
        void (*fn)(ktest *);
    } c{t, fn};
    task_struct *task = ktask_start(
        [](void *arg) {
            auto *cc = static_cast<call *>(arg);
            cc->fn(cc->t);
            return 0;
        },
        &c, "fpu_case");
    ktask_wait_dead(task);
}

// ---- The set-up every CPU ran.

void setup_state(ktest *t)
{
    KT_EXPECT(t, boot_cpu_has(X86_FEATURE_FPU));
    KT_EXPECT(t, !use_eager_fpu());
    KT_EXPECT(t, !current->thread.fpu.has_fpu || !ts_set());
    if (use_fxsr()) {
        KT_EXPECT(t, read_cr4() & X86_CR4_OSFXSR);
        // Only supported MXCSR bits, and never fewer than the default mask.
        KT_EXPECT_EQ(t, mxcsr_feature_mask & 0xffff0000u, 0);
        KT_EXPECT_EQ(t, mxcsr_feature_mask & MXCSR_DEFAULT_MASK, MXCSR_DEFAULT_MASK);
    }
    if (!use_xsave()) {
        KT_EXPECT_EQ(t, xstate_size, use_fxsr() ? 512u : 112u);
        return;
    }

    u32 eax, ebx, ecx, edx;
    cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
    // Sized before the eager-only components went off: never smaller than
    // what the enabled ones need.
    if (fx_sw_reserved.xstate_bv & XSTATE_EAGER)
        KT_EXPECT(t, xstate_size >= ebx);
    else
        KT_EXPECT_EQ(t, xstate_size, ebx);
    KT_EXPECT(t, read_cr4() & X86_CR4_OSXSAVE);
    u32 lo, hi;
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    u64 xcr0 = lo | (u64)hi << 32;
    // Every CPU runs with the same components, the eager-only ones off.
    KT_EXPECT_EQ(t, xcr0, pcntxt_mask);
    KT_EXPECT_EQ(t, pcntxt_mask & XSTATE_FPSSE, XSTATE_FPSSE);
    KT_EXPECT_EQ(t, pcntxt_mask & XSTATE_EAGER, 0);
    KT_EXPECT_EQ(t, eagerfpu, EAGERFPU_OFF);

    KT_EXPECT_EQ(t, fx_sw_reserved.magic1, FP_XSTATE_MAGIC1);
    KT_EXPECT_EQ(t, fx_sw_reserved.extended_size, xstate_size + 116);
    // The frame describes the image as sized, eager-only components
    // included where the processor has them.
    KT_EXPECT_EQ(t, fx_sw_reserved.xstate_bv & ~XSTATE_EAGER, pcntxt_mask);
    KT_EXPECT_EQ(t, fx_sw_reserved.xstate_size, xstate_size);

    KT_EXPECT_EQ(t, (unsigned long)init_xstate_buf & 63, 0);
    KT_EXPECT_EQ(t, init_xstate_buf->i387.cwd, FPU_INIT_CWD);
    KT_EXPECT_EQ(t, init_xstate_buf->i387.mxcsr, MXCSR_DEFAULT);
    // Each enabled extended component lies after the header and inside
    // the area.
    for (unsigned int i = 2; i < xstate_features && i < 8; i++) {
        if (!(pcntxt_mask & (1ull << i)) || !xstate_sizes[i])
            continue;
        KT_EXPECT(t, xstate_offsets[i] >= 576);
        KT_EXPECT(t, xstate_offsets[i] + xstate_sizes[i] <= xstate_size);
    }
    if (pcntxt_mask & XSTATE_YMM) {
        KT_EXPECT_EQ(t, xstate_offsets[2], 576);
        KT_EXPECT_EQ(t, xstate_sizes[2], 256);
    }
    KT_EXPECT(t, current->thread.fpu.state != nullptr);
}

// ---- First use, switches, fork, exec.

void first_use_body(ktest *t)
{
    task_struct *me = current;
    KT_EXPECT(t, !tsk_used_math(me));
    KT_EXPECT(t, !me->thread.fpu.has_fpu);
    KT_EXPECT(t, ts_set());
    // A switch after the retried instruction saves the registers and sets
    // TS again, so the ownership read below only counts when no switch came
    // between the two counts.
    unsigned long switches = me->nvcsw + me->nivcsw;
    KT_EXPECT_EQ(t, read_cw(), FPU_INIT_CWD); // traps: the initial image
    // The restore count, then ownership: still the owner, no switch has
    // come since the last restore, so the count read before is its own.
    unsigned int restores = READ_ONCE(me->thread.fpu_counter);
    bool has_fpu = READ_ONCE(me->thread.fpu.has_fpu), ts = ts_set();
    bool owner = this_cpu_read(fpu_owner_task) == me;
    bool undisturbed = me->nvcsw + me->nivcsw == switches;
    KT_EXPECT(t, tsk_used_math(me));
    if (undisturbed) {
        KT_EXPECT(t, has_fpu);
        KT_EXPECT(t, !ts);
        KT_EXPECT(t, owner);
    }
    // One restore, and one more for each preemption that fell between the
    // trap and the retried instruction (the switch saved the registers and
    // set TS again, so the retry trapped anew): on a busy host that window
    // can be preempted more than once.  A count read after a later switch
    // says nothing (a second switch without FPU use clears it).
    unsigned long switched = me->nvcsw + me->nivcsw - switches;
    if (has_fpu) {
        KT_EXPECT(t, restores >= 1);
        KT_EXPECT(t, restores <= 1 + switched);
    }
    if (undisturbed)
        KT_EXPECT_EQ(t, restores, 1u);
    if (boot_cpu_has(X86_FEATURE_SSE))
        KT_EXPECT_EQ(t, read_mxcsr(), MXCSR_DEFAULT);
    if (boot_cpu_has(X86_FEATURE_SSE))
        KT_EXPECT(t, read_xmm0() == vec32{});
}

void first_use(ktest *t) { in_task(t, first_use_body); }

// Two tasks with their own x87, SSE and AVX values switch back and forth:
// each finds its own values after every switch.
struct switcher {
    u16 cw;
    u32 mxcsr;
    u32 seed;
    int mismatches;
    int retraps; // FPU instructions that found CR0.TS set after a sleep
};

int switcher_body(void *arg)
{
    auto *s = static_cast<switcher *>(arg);
    bool sse = boot_cpu_has(X86_FEATURE_SSE), avx = has_avx();
    vec32 v = pattern(s->seed);
    load_cw(s->cw);
    if (sse) {
        load_mxcsr(s->mxcsr);
        load_xmm0(v);
    }
    if (avx)
        load_ymm0(v);
    for (int i = 0; i < 20; i++) {
        // A sleep lets the other task (or the idle task) run on this CPU.
        schedule_timeout_uninterruptible(1);
        if (ts_set())
            s->retraps++;
        if (read_cw() != s->cw)
            s->mismatches++;
        if (sse) {
            vec32 x = read_xmm0();
            if (read_mxcsr() != s->mxcsr || memcmp(&x, &v, 16))
                s->mismatches++;
        }
        if (avx && !(read_ymm0() == v))
            s->mismatches++;
    }
    return 0;
}

void switch_keeps_state(ktest *t)
{
    switcher a{0x027f, 0x9f80, 0x11, 0, 0}, b{0x0f7f, 0x1fc0, 0x77, 0, 0};
    task_struct *ta = ktask_start(switcher_body, &a, "fpu_a");
    task_struct *tb = ktask_start(switcher_body, &b, "fpu_b");
    ktask_wait_dead(ta);
    ktask_wait_dead(tb);
    KT_EXPECT_EQ(t, a.mismatches, 0);
    KT_EXPECT_EQ(t, b.mismatches, 0);
    // On one CPU the two take the FPU from each other: the switches did
    // happen between the loads and the checks.
    if (num_online_cpus() == 1)
        KT_EXPECT(t, a.retraps + b.retraps > 0);
}

void fork_copies_body(ktest *t)
{
    task_struct *me = current;
    load_cw(0x027f);
    auto *child = static_cast<task_struct *>(kmalloc(sizeof(task_struct), GFP_KERNEL_CTX));
    KT_EXPECT(t, child != nullptr);
    if (!child)
        return;
    KT_EXPECT_EQ(t, arch_dup_task_struct(child, me), 0);
    KT_EXPECT(t, child->thread.fpu.state && child->thread.fpu.state != me->thread.fpu.state);
    // The parent's live registers reached the copy: it gave up the FPU to
    // write them back.
    KT_EXPECT(t, !me->thread.fpu.has_fpu);
    KT_EXPECT(t, !child->thread.fpu.has_fpu);
    KT_EXPECT(t, tsk_used_math(child));
    if (child->thread.fpu.state)
        KT_EXPECT_EQ(t, get_fpu_cwd(child), 0x027f);
    KT_EXPECT_EQ(t, read_cw(), 0x027f);
    arch_release_task_struct(child);
    KT_EXPECT(t, child->thread.fpu.state == nullptr);
    kfree(child);
}

void fork_copies(ktest *t) { in_task(t, fork_copies_body); }

void exec_drops_body(ktest *t)
{
    task_struct *me = current;
    load_cw(0x027f);
    void *area = me->thread.fpu.state;
    // Checked before anything else can run here: another task that takes
    // the processor's FPU after the drop would own it by right.
    preempt_disable();
    flush_thread();
    bool used = tsk_used_math(me), has = me->thread.fpu.has_fpu, ts = ts_set();
    bool owned = this_cpu_read(fpu_owner_task) != nullptr;
    preempt_enable();
    KT_EXPECT(t, !used);
    KT_EXPECT(t, !has);
    KT_EXPECT(t, ts);
    KT_EXPECT(t, !owned);
    // The area stays with the task; the next instruction starts afresh.
    KT_EXPECT(t, me->thread.fpu.state == area);
    KT_EXPECT_EQ(t, read_cw(), FPU_INIT_CWD);
}

void exec_drops(ktest *t) { in_task(t, exec_drops_body); }

// An image the processor refuses to load (a component XCR0 lacks, or
// reserved MXCSR bits without XSAVE): the task gets SIGSEGV and the
// initial state, and the kernel goes on.
void corrupt_image_body(ktest *t)
{
    task_struct *me = current;
    if (!use_fxsr())
        return;
    drop_fpu(me);
    KT_EXPECT_EQ(t, init_fpu(me), 0);
    union thread_xstate *st = me->thread.fpu.state;
    st->fxsave.cwd = 0x027f;
    if (use_xsave())
        st->xsave.xsave_hdr.xstate_bv = XSTATE_FPSSE | 0x100;
    else
        st->fxsave.mxcsr = 0xffff0000u | MXCSR_DEFAULT;
    KT_EXPECT_EQ(t, read_cw(), FPU_INIT_CWD);
    KT_EXPECT(t, sigismember(&me->pending.signal, SIGSEGV));
    flush_signals(me);
    KT_EXPECT_EQ(t, read_mxcsr(), MXCSR_DEFAULT);
}

void corrupt_image(ktest *t) { in_task(t, corrupt_image_body); }

// An image the processor saved in part: what it left out is filled from
// the initial image.
void sanitize_body(ktest *t)
{
    task_struct *me = current;
    if (!use_xsave())
        return;
    drop_fpu(me);
    KT_EXPECT_EQ(t, init_fpu(me), 0);
    union thread_xstate *st = me->thread.fpu.state;
    memset(st, 0xa5, xstate_size);
    st->xsave.xsave_hdr.xstate_bv = 0;
    __sanitize_i387_state(me);
    KT_EXPECT_EQ(t, st->fxsave.cwd, FPU_INIT_CWD);
    KT_EXPECT_EQ(t, st->fxsave.swd, 0);
    KT_EXPECT_EQ(t, st->fxsave.twd, 0);
    KT_EXPECT_EQ(t, st->fxsave.fip, 0);
    bool st_zero = true, xmm_zero = true;
    for (u32 w : st->fxsave.st_space)
        st_zero &= !w;
    for (u32 w : st->fxsave.xmm_space)
        xmm_zero &= !w;
    KT_EXPECT(t, st_zero);
    KT_EXPECT(t, xmm_zero);
    if (pcntxt_mask & XSTATE_YMM)
        KT_EXPECT(t, !memcmp((char *)st + xstate_offsets[2], (char *)init_xstate_buf + xstate_offsets[2],
                             xstate_sizes[2]));
    // Present components are left alone.
    memset(st, 0xa5, xstate_size);
    st->xsave.xsave_hdr.xstate_bv = pcntxt_mask;
    __sanitize_i387_state(me);
    KT_EXPECT_EQ(t, st->fxsave.cwd, 0xa5a5);
    drop_fpu(me);
}

void sanitize(ktest *t) { in_task(t, sanitize_body); }

// ---- The FPU part of a signal frame, in a kernel buffer.

struct frame {
    char *raw;
    char *buf;    // the FPU part
    char *buf_fx; // its FXSAVE/XSAVE image, 64-byte aligned
    int size;
};

frame make_frame()
{
    frame f{};
    f.size = (int)(xstate_size + (use_xsave() ? 4 : 0) + 112);
    f.raw = static_cast<char *>(kzalloc(f.size + 128, GFP_KERNEL_CTX));
    if (f.raw) {
        f.buf_fx = (char *)(((unsigned long)f.raw + 112 + 63) & ~63ul);
        f.buf = f.buf_fx - 112;
    }
    return f;
}

u32 word_at(const char *p) { return *reinterpret_cast<const u32 *>(p); }
u16 half_at(const char *p) { return *reinterpret_cast<const u16 *>(p); }

// The values saved into the frame of each case.
constexpr u16 kCw = 0x027f;
constexpr u32 kMxcsr = 0x9f80;

void load_frame_values()
{
    load_cw(kCw);
    load_mxcsr(kMxcsr);
    load_xmm0(pattern(0x31));
    if (has_avx())
        load_ymm0(pattern(0x31));
}

bool save_frame(ktest *t, const frame &f)
{
    load_frame_values();
    int r = save_xstate_sig(f.buf, f.buf_fx, f.size);
    KT_EXPECT_EQ(t, r, 0);
    return r == 0;
}

void frame_layout_body(ktest *t)
{
    if (!use_fxsr())
        return;
    frame f = make_frame();
    KT_EXPECT(t, f.raw != nullptr);
    if (!f.raw)
        return;
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    if (save_frame(t, f)) {
        // The handler starts with a fresh FPU.
        KT_EXPECT(t, !used_math());
        KT_EXPECT_EQ(t, word_at(f.buf), 0xffff0000u | kCw);
        KT_EXPECT_EQ(t, half_at(f.buf + 108), half_at(f.buf_fx + 2)); // the status word
        KT_EXPECT_EQ(t, half_at(f.buf + 110), 0);                      // an FXSAVE image follows
        KT_EXPECT_EQ(t, word_at(f.buf_fx + 24), kMxcsr);
        if (use_xsave()) {
            KT_EXPECT_EQ(t, word_at(f.buf_fx + 464), FP_XSTATE_MAGIC1);
            KT_EXPECT_EQ(t, word_at(f.buf_fx + 468), xstate_size + 116);
            KT_EXPECT_EQ(t, word_at(f.buf_fx + xstate_size), FP_XSTATE_MAGIC2);
            KT_EXPECT_EQ(t, word_at(f.buf_fx + 512) & 3, 3);
        }
        KT_EXPECT_EQ(t, read_cw(), FPU_INIT_CWD);
        KT_EXPECT_EQ(t, read_mxcsr(), MXCSR_DEFAULT);
    }
    set_fs(old);
    kfree(f.raw);
}

void frame_layout(ktest *t) { in_task(t, frame_layout_body); }

// What a handler may do to the frame, and what sigreturn brings back.
struct restore_case {
    const char *what;
    void (*mutate)(const frame &f);
    bool avx_kept;  // the upper YMM half comes back (else its initial zeros)
    u16 cw;         // the control word after the return
    u32 mxcsr;
};

const restore_case restore_cases[] = {
    {"unchanged", [](const frame &) {}, true, kCw, kMxcsr},
    // Reserved MXCSR bits are cleared, not loaded (which would fault).
    {"reserved mxcsr", [](const frame &f) { *(u32 *)(f.buf_fx + 24) |= 0xffff0000u; }, true, kCw, kMxcsr},
    // The i387 header wins over the x87 fields of the image.
    {"header cw", [](const frame &f) { *(u32 *)f.buf = 0xffff007f; }, true, 0x007f, kMxcsr},
    // Without a valid description only x87 and SSE come back.
    {"no magic1", [](const frame &f) { *(u32 *)(f.buf_fx + 464) = 0; }, false, kCw, kMxcsr},
    {"size 575", [](const frame &f) { *(u32 *)(f.buf_fx + 464 + 16) = 575; }, false, kCw, kMxcsr},
    {"size too big", [](const frame &f) { *(u32 *)(f.buf_fx + 464 + 16) = xstate_size + 64; }, false, kCw, kMxcsr},
    {"no magic2", [](const frame &f) { *(u32 *)(f.buf_fx + xstate_size) = 0; }, false, kCw, kMxcsr},
};

void frame_restore_body(ktest *t)
{
    if (!use_fxsr() || !boot_cpu_has(X86_FEATURE_SSE))
        return;
    frame f = make_frame();
    KT_EXPECT(t, f.raw != nullptr);
    if (!f.raw)
        return;
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    for (const restore_case &c : restore_cases) {
        // The extended description exists with XSAVE only.
        if (!use_xsave() && !c.avx_kept)
            continue;
        if (!save_frame(t, f))
            break;
        c.mutate(f);
        // The handler ran and changed its registers.
        load_cw(0x037f);
        load_xmm0(pattern(0x99));
        int r = __restore_xstate_sig(f.buf, f.buf_fx, f.size);
        if (r)
            ktest_fail(t, __FILE__, __LINE__, "%s: restore %d", c.what, r);
        if (read_cw() != c.cw || read_mxcsr() != c.mxcsr)
            ktest_fail(t, __FILE__, __LINE__, "%s: cw %#x mxcsr %#x", c.what, read_cw(), read_mxcsr());
        vec32 x = read_xmm0(), p = pattern(0x31);
        if (memcmp(&x, &p, 16))
            ktest_fail(t, __FILE__, __LINE__, "%s: xmm0 not restored", c.what);
        if (has_avx()) {
            vec32 y = read_ymm0();
            bool kept = upper_equal(y, p), zero = upper_equal(y, vec32{});
            if (c.avx_kept ? !kept : !zero)
                ktest_fail(t, __FILE__, __LINE__, "%s: upper ymm0 %s", c.what, kept ? "kept" : "not reset");
        }
    }

    // A null frame resets the FPU; a range past the limit is refused; a
    // frame that cannot be read fails and leaves no image behind.
    load_cw(kCw);
    KT_EXPECT_EQ(t, __restore_xstate_sig(nullptr, nullptr, f.size), 0);
    KT_EXPECT(t, !used_math());
    KT_EXPECT_EQ(t, read_cw(), FPU_INIT_CWD);
    // So is an image whose registers were already saved away.
    load_cw(kCw);
    unlazy_fpu(current);
    KT_EXPECT(t, used_math() && !current->thread.fpu.has_fpu);
    KT_EXPECT_EQ(t, __restore_xstate_sig(nullptr, nullptr, f.size), 0);
    KT_EXPECT(t, !used_math());
    KT_EXPECT_EQ(t, read_cw(), FPU_INIT_CWD);
    char *wrap = (char *)0xffffff00ul; // the range wraps past the top
    KT_EXPECT_EQ(t, save_xstate_sig(wrap, wrap + 112, f.size), -EACCES);
    KT_EXPECT_EQ(t, __restore_xstate_sig(wrap, wrap + 112, f.size), -EACCES);
    load_cw(kCw);
    char *hole = (char *)0x1000ul; // nothing mapped: a kernel thread has no user pages
    KT_EXPECT_EQ(t, __restore_xstate_sig(hole, hole + 128, f.size), -1);
    KT_EXPECT(t, !used_math());
    KT_EXPECT_EQ(t, read_cw(), FPU_INIT_CWD);

    set_fs(old);
    kfree(f.raw);
}

void frame_restore(ktest *t) { in_task(t, frame_restore_body); }

} // namespace

KTEST_SUITE(fpu, KTEST_CASE(setup_state), KTEST_CASE(first_use), KTEST_CASE(switch_keeps_state),
            KTEST_CASE(fork_copies), KTEST_CASE(exec_drops), KTEST_CASE(corrupt_image), KTEST_CASE(sanitize),
            KTEST_CASE(frame_layout), KTEST_CASE(frame_restore));
