// Extended state: which XSAVE components are enabled and where they lie,
// the initial image, the completion of images the processor saved in part,
// and the FPU part of 32-bit signal frames.
//
// Switching stays lazy with XSAVE: the eager-only components are switched
// off instead, and "eagerfpu=on" is refused.  The frame code runs in the
// task's own context on its way to or from user mode; it may fault on the
// user's memory and sleep.
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/x86/regset.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/x86/fpu-internal.h>
#include <uapi/tovix/sigcontext.h>

extern "C" {
u64 pcntxt_mask;
unsigned int xstate_features;
unsigned int xstate_offsets[8];
unsigned int xstate_sizes[8];
struct xsave_struct *init_xstate_buf;
int eagerfpu = EAGERFPU_AUTO;
struct _fpx_sw_bytes fx_sw_reserved;
u64 xstate_fx_sw_bytes[6];
}

namespace {

// The i387 header of an FXSR frame comes before the FXSAVE image.
constexpr unsigned int kFsaveHeaderBytes = 112;
constexpr unsigned int kStatusOffset = 108;
constexpr unsigned int kMagicOffset = 110;
constexpr unsigned int kSwReservedOffset = 464;
constexpr unsigned int kXstateBvOffset = 512;

void xsetbv(u32 index, u64 value)
{
    __asm__ __volatile__("xsetbv" ::"c"(index), "a"((u32)value), "d"((u32)(value >> 32)) : "memory");
}

void set_cr4_features(unsigned long mask)
{
    mmu_cr4_features |= mask;
    write_cr4(read_cr4() | mask);
}

void setup_xstate_features()
{
    xstate_features = 64 - __builtin_clzll(pcntxt_mask);
    for (unsigned int leaf = 2; leaf < xstate_features && leaf < 8; leaf++) {
        u32 eax, ebx, ecx, edx;
        cpuid_count(XSTATE_CPUID, leaf, &eax, &ebx, &ecx, &edx);
        if (!eax)
            break;
        xstate_offsets[leaf] = ebx;
        xstate_sizes[leaf] = eax;
    }
}

// The initial image: FXSAVE defaults, then every other component as the
// processor initialises it (a load with an all-zero header), saved back
// so that components whose initial state is not all zeros are right.
void setup_init_fpu_buf()
{
    init_xstate_buf = static_cast<xsave_struct *>(__alloc_bootmem(xstate_size, 64, 0));
    setup_xstate_features();
    init_xstate_buf->i387.cwd = FPU_INIT_CWD;
    init_xstate_buf->i387.mxcsr = MXCSR_DEFAULT;
    WARN_ON(xrstor_checking(init_xstate_buf, ~0ull));
    xsave_state(init_xstate_buf, ~0ull);
}

void xstate_enable_boot_cpu()
{
    if (boot_cpu_data.cpuid_level < (int)XSTATE_CPUID) {
        WARN(1, "XSTATE_CPUID missing\n");
        // Without the leaf nothing is known of the layout: no XSAVE at all.
        setup_clear_cpu_cap(X86_FEATURE_XSAVE);
        setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
        return;
    }

    u32 eax, ebx, ecx, edx;
    cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
    pcntxt_mask = eax | ((u64)edx << 32);
    if ((pcntxt_mask & XSTATE_FPSSE) != XSTATE_FPSSE) {
        pr_err("xsave: FP/SSE not shown under xsave features 0x%llx\n", pcntxt_mask);
        BUG();
    }
    pcntxt_mask &= XCNTXT_MASK;

    // Switching stays lazy: the components only eager switching could
    // keep are turned off before anything is sized, so that the image,
    // every signal frame and every register-set read hold just the
    // components the processor really saves.
    eagerfpu = EAGERFPU_OFF;
    if (pcntxt_mask & XSTATE_EAGER) {
        pr_err("xsave: eagerfpu not present, disabling some xstate features: 0x%llx\n",
               pcntxt_mask & XSTATE_EAGER);
        pcntxt_mask &= ~XSTATE_EAGER;
    }
    xstate_enable();

    // The size with the components now enabled.
    cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
    xstate_size = ebx;
    update_regset_xstate_info(xstate_size, pcntxt_mask);

    fx_sw_reserved.magic1 = FP_XSTATE_MAGIC1;
    fx_sw_reserved.extended_size = xstate_size + sizeof(u32) + kFsaveHeaderBytes;
    fx_sw_reserved.xstate_bv = pcntxt_mask;
    fx_sw_reserved.xstate_size = xstate_size;

    setup_init_fpu_buf();

    pr_info("xsave: enabled xstate_bv 0x%llx, cntxt size 0x%x\n", pcntxt_mask, xstate_size);
}

int eager_fpu_setup(char *s)
{
    if (!strcmp(s, "on"))
        eagerfpu = EAGERFPU_ON;
    else if (!strcmp(s, "off"))
        eagerfpu = EAGERFPU_OFF;
    else if (!strcmp(s, "auto"))
        eagerfpu = EAGERFPU_AUTO;
    return 1;
}

// The extended description of a frame's image: valid when both magics are
// there and its sizes fit in this system's image.
bool check_for_xstate(const void __user *buf_fx, struct _fpx_sw_bytes *sw)
{
    const char __user *fx = static_cast<const char __user *>(buf_fx);
    if (__copy_from_user(sw, fx + kSwReservedOffset, sizeof(*sw)))
        return false;
    if (sw->magic1 != FP_XSTATE_MAGIC1 || sw->xstate_size < sizeof(i387_fxsave_struct) + sizeof(xsave_hdr_struct) ||
        sw->xstate_size > xstate_size || sw->xstate_size > sw->extended_size)
        return false;
    u32 magic2;
    if (__get_user(magic2, reinterpret_cast<const u32 __user *>(fx + sw->xstate_size)))
        return false;
    return magic2 == FP_XSTATE_MAGIC2;
}

// What a frame may not put into the task's image: header bits beyond the
// enabled components, reserved header words, unsupported MXCSR bits.  The
// i387 header of the frame wins over the x87 fields of the image.
void sanitize_restored_xstate(struct task_struct *tsk, const struct user_i387_struct *env, u64 xstate_bv,
                              bool fx_only)
{
    union thread_xstate *st = tsk->thread.fpu.state;
    if (use_xsave()) {
        xsave_hdr_struct *hdr = &st->xsave.xsave_hdr;
        memset(hdr->reserved1, 0, sizeof(hdr->reserved1));
        if (fx_only)
            hdr->xstate_bv = XSTATE_FPSSE;
        else
            hdr->xstate_bv &= pcntxt_mask & xstate_bv;
    }
    if (use_fxsr()) {
        st->fxsave.mxcsr &= mxcsr_feature_mask;
        convert_to_fxsr(tsk, env);
    }
}

// The closing words of an FXSR frame: the description in the image's
// software area, and with XSAVE the trailing magic and the x87/SSE bits,
// so that a frame restored as is brings both back.
int save_xstate_epilog(void __user *buf_fx)
{
    char __user *fx = static_cast<char __user *>(buf_fx);
    if (__copy_to_user(fx + kSwReservedOffset, &fx_sw_reserved, sizeof(fx_sw_reserved)))
        return -1;
    if (!use_xsave())
        return 0;
    if (__put_user((u32)FP_XSTATE_MAGIC2, reinterpret_cast<u32 __user *>(fx + xstate_size)))
        return -1;
    u32 __user *bv = reinterpret_cast<u32 __user *>(fx + kXstateBvOffset);
    u32 low;
    if (__get_user(low, bv) || __put_user(low | (u32)XSTATE_FPSSE, bv))
        return -1;
    return 0;
}

} // namespace

__setup("eagerfpu=", eager_fpu_setup);

extern "C" {

void xstate_enable(void)
{
    set_cr4_features(X86_CR4_OSXSAVE);
    xsetbv(0, pcntxt_mask);
}

void xsave_init(void)
{
    static bool boot_done;
    if (!use_xsave())
        return;
    if (!boot_done) {
        boot_done = true;
        xstate_enable_boot_cpu();
    } else {
        xstate_enable();
    }
}

void eager_fpu_init(void)
{
    clear_used_math(current);
    task_thread_info(current)->status = 0;
    if (eagerfpu == EAGERFPU_ON) {
        // The switch and the trap are built for lazy switching only.
        pr_warn("eagerfpu: eager FPU switching is not supported, staying lazy\n");
        eagerfpu = EAGERFPU_OFF;
    }
    stts();
}

void __sanitize_i387_state(struct task_struct *tsk)
{
    union thread_xstate *st = tsk->thread.fpu.state;
    if (!st || !use_xsave())
        return;
    u64 xstate_bv = st->xsave.xsave_hdr.xstate_bv;
    if ((xstate_bv & pcntxt_mask) == pcntxt_mask)
        return;

    i387_fxsave_struct *fx = &st->fxsave;
    if (!(xstate_bv & XSTATE_FP)) {
        fx->cwd = FPU_INIT_CWD;
        fx->swd = 0;
        fx->twd = 0;
        fx->fop = 0;
        fx->fip = fx->fcs = fx->foo = fx->fos = 0;
        memset(fx->st_space, 0, sizeof(fx->st_space));
    }
    if (!(xstate_bv & XSTATE_SSE))
        memset(fx->xmm_space, 0, sizeof(fx->xmm_space));

    for (unsigned int i = 2; i < xstate_features && i < 8; i++) {
        u64 bit = 1ull << i;
        if ((pcntxt_mask & bit) && !(xstate_bv & bit) && xstate_sizes[i])
            memcpy((char *)st + xstate_offsets[i], (const char *)init_xstate_buf + xstate_offsets[i],
                   xstate_sizes[i]);
    }
}

int save_fsave_header(struct task_struct *tsk, void __user *buf)
{
    char __user *fp = static_cast<char __user *>(buf);
    if (use_fxsr()) {
        struct user_i387_struct env;
        convert_from_fxsr(&env, tsk);
        if (__copy_to_user(fp, &env, sizeof(env)) ||
            __put_user(tsk->thread.fpu.state->fxsave.swd, reinterpret_cast<u16 __user *>(fp + kStatusOffset)) ||
            __put_user((u16)0, reinterpret_cast<u16 __user *>(fp + kMagicOffset)))
            return -1;
        return 0;
    }
    // The FNSAVE image already sits at buf: its status word is at byte 4.
    u32 swd;
    if (__get_user(swd, reinterpret_cast<const u32 __user *>(fp + 4)) ||
        __put_user(swd, reinterpret_cast<u32 __user *>(fp + kStatusOffset)))
        return -1;
    return 0;
}

// Live registers are saved into the task's area first and copied from
// there: the frame gets the same bytes, and the i387 header is converted
// from the same image.
int save_xstate_sig(void __user *buf, void __user *buf_fx, int size)
{
    struct task_struct *tsk = current;
    bool ia32 = buf != buf_fx;

    if (!access_ok(buf, (unsigned long)size))
        return -EACCES;

    unlazy_fpu(tsk);
    __sanitize_i387_state(tsk);
    if (__copy_to_user(buf_fx, tsk->thread.fpu.state, xstate_size))
        return -1;
    if ((ia32 || !use_fxsr()) && save_fsave_header(tsk, buf))
        return -1;
    if (use_fxsr() && save_xstate_epilog(buf_fx))
        return -1;

    // The handler starts with a fresh FPU on its first FPU instruction.
    drop_init_fpu(tsk);
    return 0;
}

int __restore_xstate_sig(void __user *buf, void __user *buf_fx, int size)
{
    struct task_struct *tsk = current;
    bool ia32 = buf != buf_fx;

    if (!buf) {
        drop_init_fpu(tsk);
        return 0;
    }
    if (!access_ok(buf, (unsigned long)size))
        return -EACCES;
    if (!used_math() && init_fpu(tsk))
        return -1;

    unsigned int state_size = xstate_size;
    u64 xstate_bv = 0;
    bool fx_only = false;
    if (use_xsave()) {
        struct _fpx_sw_bytes sw;
        if (check_for_xstate(buf_fx, &sw)) {
            state_size = sw.xstate_size;
            xstate_bv = sw.xstate_bv;
        } else {
            state_size = sizeof(i387_fxsave_struct);
            fx_only = true;
        }
    }

    // No live registers may be saved over the image while it is half
    // written: the task gives up the FPU first, and is marked as having
    // an image only once the image is whole.
    drop_fpu(tsk);
    union thread_xstate *st = tsk->thread.fpu.state;
    if (ia32) {
        struct user_i387_struct env;
        if (__copy_from_user(st, buf_fx, state_size) || __copy_from_user(&env, buf, sizeof(env)))
            return -1;
        sanitize_restored_xstate(tsk, &env, xstate_bv, fx_only);
    } else {
        // No FXSR: the frame's FNSAVE image is the whole state.
        if (__copy_from_user(st, buf_fx, state_size))
            return -1;
    }
    set_used_math(tsk);
    return 0;
}

} // extern "C"
