// The FPU save-area formats: the FNSAVE image, the FXSAVE image, the
// XSAVE image (FXSAVE image, header, extended components) and the
// FNSAVE-style view that debuggers and core dumps read.  The conversions
// between the FXSAVE image and that view are plain functions of the two
// records (no processor access), so the host tests run them too.
#pragma once

#include <tovix/types.h>

// The FNSAVE image (112 bytes): eight 10-byte registers packed.
struct i387_fsave_struct {
    u32 cwd;
    u32 swd;
    u32 twd;
    u32 fip;
    u32 fcs;
    u32 foo;
    u32 fos;
    u32 st_space[20];
    u32 status; // the status word as it was before FNSAVE reset it
};
static_assert(sizeof(i387_fsave_struct) == 112);

// The FXSAVE image (512 bytes): registers in 16-byte slots, the abridged
// tag (one bit per register: not empty), MXCSR and the XMM registers.
struct __attribute__((aligned(16))) i387_fxsave_struct {
    u16 cwd;
    u16 swd;
    u16 twd;
    u16 fop;
    u32 fip;
    u32 fcs;
    u32 foo;
    u32 fos;
    u32 mxcsr;
    u32 mxcsr_mask;
    u32 st_space[32];
    u32 xmm_space[64];
    u32 padding[12];
    // Ignored by the processor: the signal frame's description of the
    // extended state lives here.
    u32 sw_reserved[12];
};
static_assert(sizeof(i387_fxsave_struct) == 512);
static_assert(__builtin_offsetof(i387_fxsave_struct, fop) == 6);
static_assert(__builtin_offsetof(i387_fxsave_struct, fip) == 8);
static_assert(__builtin_offsetof(i387_fxsave_struct, mxcsr) == 24);
static_assert(__builtin_offsetof(i387_fxsave_struct, mxcsr_mask) == 28);
static_assert(__builtin_offsetof(i387_fxsave_struct, st_space) == 32);
static_assert(__builtin_offsetof(i387_fxsave_struct, xmm_space) == 160);
static_assert(__builtin_offsetof(i387_fxsave_struct, padding) == 416);
static_assert(__builtin_offsetof(i387_fxsave_struct, sw_reserved) == 464);

// The XSAVE header that follows the FXSAVE image.
struct xsave_hdr_struct {
    u64 xstate_bv; // the components present in the image
    u64 reserved1[2];
    u64 reserved2[5];
};
static_assert(sizeof(xsave_hdr_struct) == 64);

// The AVX component: the upper halves of the eight YMM registers.
struct ymmh_struct {
    u32 ymmh_space[32];
};
static_assert(sizeof(ymmh_struct) == 128);

// The XSAVE image.  Where each extended component lies is the processor's
// answer (xstate_offsets); the AVX block right after the header is where
// every processor we run on puts it.
struct __attribute__((aligned(64))) xsave_struct {
    struct i387_fxsave_struct i387;
    struct xsave_hdr_struct xsave_hdr;
    struct ymmh_struct ymmh;
};
static_assert(__builtin_offsetof(xsave_struct, xsave_hdr) == 512);
static_assert(__builtin_offsetof(xsave_struct, ymmh) == 576);

// One task's FPU save area, xstate_size bytes of it allocated.
union thread_xstate {
    struct i387_fsave_struct fsave;
    struct i387_fxsave_struct fxsave;
    struct xsave_struct xsave;
};

// The FNSAVE-style view (108 bytes) of the i387 register set and core
// dumps; also the head of a signal frame's FPU part.
struct user_i387_struct {
    u32 cwd;
    u32 swd;
    u32 twd;
    u32 fip;
    u32 fcs;
    u32 foo;
    u32 fos;
    u32 st_space[20];
};
static_assert(sizeof(user_i387_struct) == 108);

// Initial control words: every exception masked, extended precision,
// round to nearest.
constexpr u16 FPU_INIT_CWD = 0x037f;
constexpr u32 MXCSR_DEFAULT = 0x1f80;
// A saved MXCSR mask of 0 stands for this one.
constexpr u32 MXCSR_DEFAULT_MASK = 0xffbf;

extern "C" {
// The abridged tag (bit i: register i not empty) from a full tag word.
unsigned short twd_i387_to_fxsr(unsigned short twd);
// The full tag word of an FXSAVE image, classifying each non-empty
// register from its stored value; the upper half reads 0xFFFF.
u32 twd_fxsr_to_i387(const struct i387_fxsave_struct *fxsave);
// Between an FXSAVE image and the 108-byte view.  Only the x87 part of
// the image is read or written; the 6 pad bytes of each register slot
// are left as they were.
void fxsave_to_user_i387(struct user_i387_struct *env, const struct i387_fxsave_struct *fxsave);
void user_i387_to_fxsave(struct i387_fxsave_struct *fxsave, const struct user_i387_struct *env);
}
