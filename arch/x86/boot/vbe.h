/*
 * The real-mode video BIOS call of the hand-off: where the 16-bit stub
 * lives while it runs and the register block it exchanges with its caller.
 * Shared by the stub (assembly) and handoff.cpp.
 *
 * The stub is copied to VBE_STUB_BASE and runs there as real-mode segment
 * VBE_STUB_SEG; its buffers and stack follow it up to VBE_STUB_END, all
 * below the multiboot records QEMU leaves low and above the BIOS data area.
 * The hand-off checks the loader's records and descriptor tables against
 * [VBE_STUB_BASE, VBE_STUB_END) before it copies anything there.
 */
#pragma once

#define VBE_STUB_BASE 0x1000
#define VBE_STUB_SEG (VBE_STUB_BASE >> 4)
#define VBE_STUB_END 0x5000

/* Offsets from VBE_STUB_BASE. */
#define VBE_STUB_MAX 0x700   /* the stub's code and data end below this */
#define VBE_REGS 0x700       /* struct vbe_regs */
#define VBE_INFO_BUF 0x800   /* 512 bytes: controller information block */
#define VBE_MODE_BUF 0xa00   /* 256 bytes: mode information block */
#define VBE_EDID_BUF 0xb00   /* 128 bytes: EDID block */
#define VBE_STACK_TOP (VBE_STUB_END - VBE_STUB_BASE)

/* Offsets inside struct vbe_regs. */
#define VR_EAX 0
#define VR_EBX 4
#define VR_ECX 8
#define VR_EDX 12
#define VR_ESI 16
#define VR_EDI 20
#define VR_ES 24
#define VR_EFLAGS 28

#ifndef __ASSEMBLY__
#include <tovix/types.h>

/* In: the registers of an int 0x10 call; out: what the BIOS returned. */
struct vbe_regs {
    u32 eax;
    u32 ebx;
    u32 ecx;
    u32 edx;
    u32 esi;
    u32 edi;
    u16 es;
    u16 _pad;
    u32 eflags;
} __packed;
static_assert(offsetof(vbe_regs, eax) == VR_EAX);
static_assert(offsetof(vbe_regs, edi) == VR_EDI);
static_assert(offsetof(vbe_regs, es) == VR_ES);
static_assert(offsetof(vbe_regs, eflags) == VR_EFLAGS);
static_assert(VBE_REGS + sizeof(vbe_regs) <= VBE_INFO_BUF);
#endif
