// Per-task x87, SSE and AVX state: what a first use sees, that it survives
// switches and handlers (which start fresh), the FPU part of a signal frame
// and sigreturn's checks of it, the SIGFPE codes, fork and exec.
//
// The programs are built without FPU code of the compiler's own: every FPU
// access here is explicit assembly on memory operands.
#include "runtime/ulib.h"

#include <uapi/tovix/sigcontext.h>
#include <uapi/tovix/ucontext.h>

namespace {

struct alignas(16) vec {
    unsigned int w[8];
};

unsigned short fpu_cw()
{
    unsigned short cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    return cw;
}
void set_fpu_cw(unsigned short cw) { __asm__ __volatile__("fldcw %0" : : "m"(cw)); }
unsigned int mxcsr()
{
    unsigned int v;
    __asm__ __volatile__("stmxcsr %0" : "=m"(v));
    return v;
}
void set_mxcsr(unsigned int v) { __asm__ __volatile__("ldmxcsr %0" : : "m"(v)); }
void set_xmm0(const vec &v) { __asm__ __volatile__("movdqu %0, %%xmm0" : : "m"(v)); }
void get_xmm0(vec &v) { __asm__ __volatile__("movdqu %%xmm0, %0" : "=m"(v)); }
void set_xmm7(const vec &v) { __asm__ __volatile__("movdqu %0, %%xmm7" : : "m"(v)); }
void get_xmm7(vec &v) { __asm__ __volatile__("movdqu %%xmm7, %0" : "=m"(v)); }
void set_ymm1(const vec &v) { __asm__ __volatile__("vmovdqu %0, %%ymm1" : : "m"(v)); }
void get_ymm1(vec &v) { __asm__ __volatile__("vmovdqu %%ymm1, %0" : "=m"(v)); }
void push_x87(int v) { __asm__ __volatile__("fildl %0" : : "m"(v)); }
int pop_x87()
{
    int v;
    __asm__ __volatile__("fistpl %0" : "=m"(v));
    return v;
}

bool has_avx()
{
    unsigned int a = 1, b, c, d;
    __asm__ __volatile__("cpuid" : "+a"(a), "=b"(b), "=c"(c), "=d"(d));
    if (!(c & (1u << 28)) || !(c & (1u << 27)))
        return false;
    unsigned int lo, hi;
    __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6) == 6;
}

vec pattern(unsigned int seed)
{
    vec v;
    for (int i = 0; i < 8; i++)
        v.w[i] = seed * 0x01010101u + (unsigned)i;
    return v;
}
bool same(const vec &a, const vec &b, int words) { return !memcmp(&a, &b, 4u * words); }

int test_first_use()
{
    CHECK(fpu_cw() == 0x037F);
    CHECK(mxcsr() == 0x1F80);
    vec v, zero = {};
    get_xmm0(v);
    CHECK(same(v, zero, 4));
    get_xmm7(v);
    CHECK(same(v, zero, 4));
    unsigned short sw;
    __asm__ __volatile__("fnstsw %0" : "=m"(sw));
    CHECK(sw == 0);
    return 0;
}

// Loads a state of its own, then checks it through many switches (and
// timer preemption in the busy loops) against a second process doing the
// same with other values.
int hold_state(unsigned int seed, bool avx)
{
    unsigned short cw = seed & 1 ? 0x027F : 0x007F;
    unsigned int mx = seed & 1 ? 0x3F80 : 0x5F80;
    vec x0 = pattern(seed), x7 = pattern(seed + 7), y1 = pattern(seed + 11), v;
    set_fpu_cw(cw);
    set_mxcsr(mx);
    set_xmm0(x0);
    set_xmm7(x7);
    if (avx)
        set_ymm1(y1);
    push_x87((int)seed * 1000 + 1);
    for (int round = 0; round < 300; round++) {
        if (round % 3)
            sys_yield();
        else
            for (int spin = 0; spin < 20000; spin++)
                __asm__ __volatile__("" ::: "memory");
        if (fpu_cw() != cw || mxcsr() != mx)
            return 1;
        get_xmm0(v);
        if (!same(v, x0, 4))
            return 2;
        get_xmm7(v);
        if (!same(v, x7, 4))
            return 3;
        if (avx) {
            get_ymm1(v);
            if (!same(v, y1, 8))
                return 4;
        }
    }
    return pop_x87() == (int)seed * 1000 + 1 ? 0 : 5;
}

int test_state_survives_switches()
{
    bool avx = has_avx();
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0)
        sys_exit(hold_state(2, avx));
    int mine = hold_state(3, avx);
    int status;
    CHECK(sys_wait4((int)pid, &status, 0) == pid);
    CHECK(mine == 0);
    CHECK(status == 0);
    return 0;
}

// ---- handlers
volatile unsigned short handler_cw;
volatile unsigned int handler_mxcsr;
vec handler_xmm0;
volatile int handler_ran;

void fresh_handler(int)
{
    handler_cw = fpu_cw();
    handler_mxcsr = mxcsr();
    get_xmm0(handler_xmm0);
    // Scribble: the interrupted code must not see it.
    set_fpu_cw(0x0C7F);
    set_xmm0(pattern(99));
    handler_ran = 1;
}

int test_handler_starts_fresh()
{
    CHECK(set_handler(SIGUSR1, (void *)fresh_handler, 0) == 0);
    vec x0 = pattern(5), v, zero = {};
    set_fpu_cw(0x027F);
    set_mxcsr(0x3F80);
    set_xmm0(x0);
    sys_kill((int)sys_getpid(), SIGUSR1);
    CHECK(handler_ran);
    CHECK(handler_cw == 0x037F && handler_mxcsr == 0x1F80);
    CHECK(same(handler_xmm0, zero, 4));
    CHECK(fpu_cw() == 0x027F && mxcsr() == 0x3F80);
    get_xmm0(v);
    CHECK(same(v, x0, 4));
    return 0;
}

// ---- the FPU part of the frame
constexpr unsigned int FPU_FX_OFFSET = 112;  // the FXSAVE image after the i387 header
constexpr unsigned int FPU_SW_OFFSET = 576;  // _fpx_sw_bytes
constexpr unsigned int FPU_MXCSR_OFFSET = 112 + 24;
constexpr unsigned int FPU_XMM0_OFFSET = 112 + 160;

enum frame_edit { EDIT_NONE, EDIT_MAGIC1, EDIT_MXCSR, EDIT_BAD_POINTER, EDIT_KERNEL_POINTER };
volatile int edit;
volatile int frame_ok;

unsigned int word_at(const unsigned char *p, unsigned int off)
{
    unsigned int v;
    memcpy(&v, p + off, 4);
    return v;
}

void frame_handler(int, siginfo_t *, void *ctx)
{
    auto *uc = static_cast<ucontext *>(ctx);
    auto *fp = (unsigned char *)(unsigned long)uc->uc_mcontext.fpstate;
    frame_ok = 0;
    if (!fp)
        return;
    unsigned int magic1 = word_at(fp, FPU_SW_OFFSET);
    unsigned int extended = word_at(fp, FPU_SW_OFFSET + 4);
    unsigned int size = word_at(fp, FPU_SW_OFFSET + 16);
    bool layout = magic1 == FP_XSTATE_MAGIC1 && extended == size + 116 &&
                  word_at(fp, FPU_FX_OFFSET + size) == FP_XSTATE_MAGIC2 &&
                  *(unsigned short *)(fp + 110) == 0 && (word_at(fp, 0) & 0xffff) == 0x027F;
    // The saved xmm0 is in the frame.
    vec saved;
    memcpy(&saved, fp + FPU_XMM0_OFFSET, 16);
    frame_ok = layout && same(saved, pattern(6), 4) ? 1 : -1;
    switch (edit) {
    case EDIT_MAGIC1:
        memset(fp + FPU_SW_OFFSET, 0, 4);
        break;
    case EDIT_MXCSR: {
        unsigned int mx = word_at(fp, FPU_MXCSR_OFFSET) | 0xffff0000u;
        memcpy(fp + FPU_MXCSR_OFFSET, &mx, 4);
        break;
    }
    case EDIT_BAD_POINTER:
        uc->uc_mcontext.fpstate = 0x1000;
        break;
    case EDIT_KERNEL_POINTER:
        uc->uc_mcontext.fpstate = 0xC0001000;
        break;
    }
}

// Loads the state the frame tests check, signals itself, and reports what
// came back: 0 when all is as expected for the edit.
int frame_round(int how, bool avx)
{
    edit = how;
    vec x0 = pattern(6), y1 = pattern(8), v, zero = {};
    set_fpu_cw(0x027F);
    set_mxcsr(0x3F80);
    set_xmm0(x0);
    if (avx)
        set_ymm1(y1);
    if (set_handler(SIGUSR1, (void *)frame_handler, SA_SIGINFO))
        return 1;
    sys_kill((int)sys_getpid(), SIGUSR1);
    if (frame_ok != 1)
        return 2;
    if (fpu_cw() != 0x027F || mxcsr() != 0x3F80)
        return 3;
    get_xmm0(v);
    if (!same(v, x0, 4))
        return 4;
    if (avx) {
        get_ymm1(v);
        // Untouched: the whole register; magic1 cleared: the low half from
        // the FXSAVE image, the upper half back to its initial zero.
        if (how == EDIT_MAGIC1) {
            if (!same(v, y1, 4) || memcmp(&v.w[4], &zero.w[4], 16))
                return 5;
        } else if (!same(v, y1, 8)) {
            return 6;
        }
    }
    return 0;
}

int test_frame_round_trip()
{
    bool avx = has_avx();
    CHECK(frame_round(EDIT_NONE, avx) == 0);
    CHECK(frame_round(EDIT_MAGIC1, avx) == 0);
    // Reserved MXCSR bits come back cleared, never a fault in the kernel.
    CHECK(frame_round(EDIT_MXCSR, avx) == 0);
    return 0;
}

// With XSAVE in force, the frame's software description names exactly the
// components the processor saves (XCR0) and the image size it gives for
// them; a size taken before some components were switched off again would
// make every frame larger than its image, with the magic word after a gap.
unsigned int xsave_enabled_size(unsigned int *xcr0)
{
    unsigned int a = 1, b, c, d;
    __asm__ __volatile__("cpuid" : "+a"(a), "=b"(b), "=c"(c), "=d"(d));
    if (!(c & (1u << 27)))
        return 0;
    unsigned int hi;
    __asm__ __volatile__("xgetbv" : "=a"(*xcr0), "=d"(hi) : "c"(0));
    a = 0xd;
    c = 0;
    __asm__ __volatile__("cpuid" : "+a"(a), "=b"(b), "+c"(c), "=d"(d));
    return b;
}

volatile unsigned int sw_xstate_size, sw_extended_size, sw_xstate_bv_lo, sw_xstate_bv_hi;

void sw_bytes_handler(int, siginfo_t *, void *ctx)
{
    auto *uc = static_cast<ucontext *>(ctx);
    auto *fp = (unsigned char *)(unsigned long)uc->uc_mcontext.fpstate;
    if (!fp)
        return;
    sw_extended_size = word_at(fp, FPU_SW_OFFSET + 4);
    sw_xstate_bv_lo = word_at(fp, FPU_SW_OFFSET + 8);
    sw_xstate_bv_hi = word_at(fp, FPU_SW_OFFSET + 12);
    sw_xstate_size = word_at(fp, FPU_SW_OFFSET + 16);
}

int test_frame_sized_by_enabled_state()
{
    unsigned int xcr0 = 0;
    unsigned int size = xsave_enabled_size(&xcr0);
    if (!size)
        return 0; // no XSAVE: the frame has no extended description
    CHECK(set_handler(SIGUSR1, (void *)sw_bytes_handler, SA_SIGINFO) == 0);
    set_xmm0(pattern(4)); // a task that never used the FPU gets no FPU part
    sys_kill((int)sys_getpid(), SIGUSR1);
    if (sw_xstate_size != size || sw_xstate_bv_lo != xcr0) {
        char buf[16];
        print("FAIL frame_sized_by_enabled_state: frame xstate_size ");
        print(utoa(sw_xstate_size, buf));
        print(" xstate_bv 0x");
        print(utoa(sw_xstate_bv_lo, buf, 16));
        print(", processor's size ");
        print(utoa(size, buf));
        print(" for XCR0 0x");
        print(utoa(xcr0, buf, 16));
        print("\n");
    }
    CHECK(sw_xstate_size == size);
    CHECK(sw_extended_size == size + 116);
    CHECK(sw_xstate_bv_lo == xcr0 && sw_xstate_bv_hi == 0);
    return 0;
}

int bad_fpu_pointer(void *arg) { return frame_round((int)(long)arg, false) + 100; }

int test_unreadable_fpu_part()
{
    CHECK(killed_by(in_child(bad_fpu_pointer, (void *)(long)EDIT_BAD_POINTER), SIGSEGV));
    CHECK(killed_by(in_child(bad_fpu_pointer, (void *)(long)EDIT_KERNEL_POINTER), SIGSEGV));
    return 0;
}

// ---- SIGFPE: the handler exits with 100 + si_code.
void fpe_handler(int sig, siginfo_t *info, void *)
{
    sys_exit(sig == SIGFPE ? 100 + info->si_code : 1);
}

int divide_by_zero(void *)
{
    set_handler(SIGFPE, (void *)fpe_handler, SA_SIGINFO);
    volatile int zero = 0;
    int r;
    __asm__ __volatile__("cltd\n\tidivl %2" : "=a"(r) : "a"(7), "m"(zero) : "edx");
    return r;
}

int x87_divide_by_zero(void *)
{
    set_handler(SIGFPE, (void *)fpe_handler, SA_SIGINFO);
    set_fpu_cw(0x037F & ~0x4); // zero-divide unmasked
    static const int zero = 0;
    push_x87(1);
    __asm__ __volatile__("fidivl %0\n\tfwait" : : "m"(zero));
    return 2;
}

int x87_invalid(void *)
{
    set_handler(SIGFPE, (void *)fpe_handler, SA_SIGINFO);
    set_fpu_cw(0x037F & ~0x1); // invalid unmasked
    push_x87(-1);
    __asm__ __volatile__("fsqrt\n\tfwait");
    return 2;
}

int sse_divide_by_zero(void *)
{
    set_handler(SIGFPE, (void *)fpe_handler, SA_SIGINFO);
    set_mxcsr(0x1F80 & ~0x200); // zero-divide unmasked
    static const unsigned int one = 0x3f800000, zero = 0;
    __asm__ __volatile__("movss %0, %%xmm0\n\tdivss %1, %%xmm0" : : "m"(one), "m"(zero));
    // QEMU's software processor records an unmasked SIMD exception in
    // MXCSR (zero-divide flag 0x4) without raising it: accept that, and
    // only that, as the emulator's answer.
    return (mxcsr() & 0x4) ? 100 + FPE_FLTDIV : 2;
}

int test_sigfpe_codes()
{
    static constexpr struct {
        int (*fn)(void *);
        int code;
    } rows[] = {
        {divide_by_zero, FPE_INTDIV},
        {x87_divide_by_zero, FPE_FLTDIV},
        {x87_invalid, FPE_FLTINV},
        {sse_divide_by_zero, FPE_FLTDIV},
    };
    for (auto &row : rows) {
        int st = in_child(row.fn);
        if (!(exited(st) && exit_code(st) == 100 + row.code)) {
            // On a FAIL line, which the runner keeps when it cuts the log.
            char buf[16];
            print("FAIL sigfpe_codes: the row with code ");
            print(utoa((unsigned long)row.code, buf));
            print(" ended with wait status 0x");
            print(utoa((unsigned long)st, buf, 16));
            print("\n");
        }
        CHECK(exited(st) && exit_code(st) == 100 + row.code);
    }
    return 0;
}

// ---- fork copies, exec drops
int check_copied(void *)
{
    vec v;
    get_xmm7(v);
    return fpu_cw() == 0x027F && mxcsr() == 0x3F80 && same(v, pattern(9), 4) && pop_x87() == 1234 ? 0 : 1;
}

int test_fork_copies()
{
    set_fpu_cw(0x027F);
    set_mxcsr(0x3F80);
    set_xmm7(pattern(9));
    push_x87(1234);
    CHECK(in_child(check_copied) == 0);
    CHECK(fpu_cw() == 0x027F);
    return 0;
}

int test_exec_drops()
{
    set_fpu_cw(0x027F);
    set_mxcsr(0x3F80);
    const char *const argv[] = {"h_exec", nullptr};
    const char *const envp[] = {"MODE=fpu", nullptr};
    CHECK(run_program("/bin/h_exec", argv, envp) == 0);
    return 0;
}

} // namespace

CASES({"first_use", test_first_use}, {"state_survives_switches", test_state_survives_switches},
      {"handler_starts_fresh", test_handler_starts_fresh}, {"frame_round_trip", test_frame_round_trip},
      {"frame_sized_by_enabled_state", test_frame_sized_by_enabled_state},
      {"unreadable_fpu_part", test_unreadable_fpu_part}, {"sigfpe_codes", test_sigfpe_codes},
      {"fork_copies", test_fork_copies}, {"exec_drops", test_exec_drops})
