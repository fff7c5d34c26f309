// What a signal handler finds on its stack about the interrupted context:
// the saved registers and the FPU part of an i386 signal frame.  Debuggers
// and C libraries read these bytes directly, so every offset is fixed.
#pragma once

// The saved user registers.  Segment fields are stored zero-extended to 32
// bits, so each padding half reads 0.
struct sigcontext {
    unsigned short gs, __gsh;
    unsigned short fs, __fsh;
    unsigned short es, __esh;
    unsigned short ds, __dsh;
    unsigned int di;
    unsigned int si;
    unsigned int bp;
    unsigned int sp;
    unsigned int bx;
    unsigned int dx;
    unsigned int cx;
    unsigned int ax;
    unsigned int trapno;
    unsigned int err;
    unsigned int ip;
    unsigned short cs, __csh;
    unsigned int flags;
    unsigned int sp_at_signal;
    unsigned short ss, __ssh;
    unsigned int fpstate; // user address of the FPU part, 0 if the FPU was never used
    unsigned int oldmask; // first word of the blocked mask to restore
    unsigned int cr2;
};

// One x87 register, packed (the i387 view).
struct _fpreg {
    unsigned short significand[4];
    unsigned short exponent;
};

// One x87 register in its 16-byte FXSAVE slot.
struct _fpxreg {
    unsigned short significand[4];
    unsigned short exponent;
    unsigned short padding[3];
};

struct _xmmreg {
    unsigned int element[4];
};

#define FP_XSTATE_MAGIC1 0x46505853u // "SXPF" in memory order
#define FP_XSTATE_MAGIC2 0x46505845u // "EXPF", right after the XSAVE image
#define FP_XSTATE_MAGIC2_SIZE 4

// The software description in bytes 464-511 of the FXSAVE image of a frame:
// tells sigreturn how much extended state follows and which components.
struct _fpx_sw_bytes {
    unsigned int magic1;
    unsigned int extended_size; // whole FPU part including the trailing magic2
    unsigned long long xstate_bv;
    unsigned int xstate_size; // the XSAVE image in the frame
    unsigned int padding[7];
};

// The FPU part of a 32-bit frame on a processor with FXSR: the i387 view,
// then the FXSAVE image (with XSAVE, the start of the XSAVE image, whose
// header and components continue past the end of this record).
struct _fpstate {
    unsigned int cw;
    unsigned int sw;
    unsigned int tag;
    unsigned int ipoff;
    unsigned int cssel;
    unsigned int dataoff;
    unsigned int datasel;
    struct _fpreg _st[8];
    unsigned short status;
    unsigned short magic; // 0x0000: an FXSAVE image follows; 0xffff: i387 data only
    unsigned int _fxsr_env[6];
    unsigned int mxcsr;
    unsigned int reserved;
    struct _fpxreg _fxsr_st[8];
    struct _xmmreg _xmm[8];
    unsigned int padding1[44];
    struct _fpx_sw_bytes sw_reserved;
};

#define X86_FXSR_MAGIC 0x0000

static_assert(sizeof(struct sigcontext) == 88);
static_assert(__builtin_offsetof(struct sigcontext, di) == 16);
static_assert(__builtin_offsetof(struct sigcontext, ax) == 44);
static_assert(__builtin_offsetof(struct sigcontext, trapno) == 48);
static_assert(__builtin_offsetof(struct sigcontext, ip) == 56);
static_assert(__builtin_offsetof(struct sigcontext, cs) == 60);
static_assert(__builtin_offsetof(struct sigcontext, flags) == 64);
static_assert(__builtin_offsetof(struct sigcontext, sp_at_signal) == 68);
static_assert(__builtin_offsetof(struct sigcontext, ss) == 72);
static_assert(__builtin_offsetof(struct sigcontext, fpstate) == 76);
static_assert(__builtin_offsetof(struct sigcontext, oldmask) == 80);
static_assert(__builtin_offsetof(struct sigcontext, cr2) == 84);
static_assert(sizeof(struct _fpreg) == 10);
static_assert(sizeof(struct _fpxreg) == 16);
static_assert(sizeof(struct _fpx_sw_bytes) == 48);
static_assert(__builtin_offsetof(struct _fpx_sw_bytes, xstate_bv) == 8);
static_assert(__builtin_offsetof(struct _fpx_sw_bytes, xstate_size) == 16);
static_assert(__builtin_offsetof(struct _fpstate, _st) == 28);
static_assert(__builtin_offsetof(struct _fpstate, status) == 108);
static_assert(__builtin_offsetof(struct _fpstate, magic) == 110);
static_assert(__builtin_offsetof(struct _fpstate, _fxsr_env) == 112);
static_assert(__builtin_offsetof(struct _fpstate, mxcsr) == 136);
static_assert(__builtin_offsetof(struct _fpstate, _fxsr_st) == 144);
static_assert(__builtin_offsetof(struct _fpstate, _xmm) == 272);
static_assert(__builtin_offsetof(struct _fpstate, sw_reserved) == 576);
static_assert(sizeof(struct _fpstate) == 624);
