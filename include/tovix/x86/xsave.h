// Extended processor state (XSAVE): the enabled components, the save-area
// geometry the processor reports, the initial image every new FPU context
// starts from, and the FPU part of a 32-bit signal frame.
//
// The tables are built once on the boot CPU (from fpu_init, before the
// "task_xstate" cache exists) and never change; each CPU programs XCR0
// from pcntxt_mask as it comes up.
#pragma once

#include <tovix/types.h>
#include <tovix/uaccess.h>
#include <tovix/x86/i387.h>

// Components by bit of XCR0.
constexpr u64 XSTATE_FP = 0x1;
constexpr u64 XSTATE_SSE = 0x2;
constexpr u64 XSTATE_YMM = 0x4;
constexpr u64 XSTATE_FPSSE = XSTATE_FP | XSTATE_SSE;
// The bound registers: usable only with eager switching, which this
// system does not do.
constexpr u64 XSTATE_EAGER = 0x18;
// The most this system supports.
constexpr u64 XCNTXT_MASK = 0xff;
constexpr unsigned int XSTATE_CPUID = 0xd;
// What the eagerfpu variable holds.
enum { EAGERFPU_AUTO = 0, EAGERFPU_ON = 1, EAGERFPU_OFF = 2 };

struct _fpx_sw_bytes;

extern "C" {
extern u64 pcntxt_mask;
extern unsigned int xstate_features;
extern unsigned int xstate_offsets[8];
extern unsigned int xstate_sizes[8];
extern struct xsave_struct *init_xstate_buf;
extern int eagerfpu;
extern struct _fpx_sw_bytes fx_sw_reserved;
extern u64 xstate_fx_sw_bytes[6];

void xsave_init(void);
void xstate_enable(void);
void eager_fpu_init(void);
// Completes a saved image: components the processor left out (in their
// initial state) are written in from the initial image.
void __sanitize_i387_state(struct task_struct *tsk);

// The i387 header of a frame's FPU part (signal frames: fpu-internal.h).
int save_fsave_header(struct task_struct *tsk, void __user *buf);
}
