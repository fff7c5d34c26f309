// The blocks a program hands to vm86old and vm86: the 16-bit register
// image, the interrupt maps and the return codes of the two calls.
#pragma once

#define VM86_TYPE(retval) ((retval) & 0xff)
#define VM86_ARG(retval) ((retval) >> 8)

#define VM86_SIGNAL 0
#define VM86_UNKNOWN 1
#define VM86_INTx 2
#define VM86_STI 3
#define VM86_PICRETURN 4
#define VM86_TRAP 6

// vm86's commands; any other value enters vm86 mode with the block at arg.
#define VM86_PLUS_INSTALL_CHECK 0
#define VM86_ENTER 1
#define VM86_ENTER_NO_BYPASS 2
#define VM86_REQUEST_IRQ 3
#define VM86_FREE_IRQ 4
#define VM86_GET_IRQ_BITS 5
#define VM86_GET_AND_RESET_IRQ 6

#define VM86_SCREEN_BITMAP 0x0001

#define CPU_086 0
#define CPU_186 1
#define CPU_286 2
#define CPU_386 3
#define CPU_486 4
#define CPU_586 5

struct vm86_regs {
    long ebx;
    long ecx;
    long edx;
    long esi;
    long edi;
    long ebp;
    long eax;
    long __null_ds;
    long __null_es;
    long __null_fs;
    long __null_gs;
    long orig_eax;
    long eip;
    unsigned short cs, __csh;
    long eflags;
    long esp;
    unsigned short ss, __ssh;
    unsigned short es, __esh;
    unsigned short ds, __dsh;
    unsigned short fs, __fsh;
    unsigned short gs, __gsh;
};

// Bit n set: interrupt n goes back to the 32-bit caller, not through the
// real-mode vector table.
struct revectored_struct {
    unsigned long __map[8];
};

struct vm86_struct {
    struct vm86_regs regs;
    unsigned long flags;
    unsigned long screen_bitmap;
    unsigned long cpu_type;
    struct revectored_struct int_revectored;
    struct revectored_struct int21_revectored;
};

struct vm86plus_info_struct {
    unsigned long force_return_for_pic : 1;
    unsigned long vm86dbg_active : 1;
    unsigned long vm86dbg_TFpendig : 1;
    unsigned long unused : 28;
    unsigned long is_vm86pus : 1;
    unsigned char vm86dbg_intxxtab[32];
};

struct vm86plus_struct {
    struct vm86_regs regs;
    unsigned long flags;
    unsigned long screen_bitmap;
    unsigned long cpu_type;
    struct revectored_struct int_revectored;
    struct revectored_struct int21_revectored;
    struct vm86plus_info_struct vm86plus;
};

static_assert(sizeof(struct vm86_regs) == 84);
static_assert(sizeof(struct revectored_struct) == 32);
static_assert(sizeof(struct vm86_struct) == 160);
static_assert(sizeof(struct vm86plus_info_struct) == 36);
static_assert(sizeof(struct vm86plus_struct) == 196);
static_assert(__builtin_offsetof(struct vm86_regs, orig_eax) == 44);
static_assert(__builtin_offsetof(struct vm86_regs, cs) == 52);
static_assert(__builtin_offsetof(struct vm86_regs, ss) == 64);
static_assert(__builtin_offsetof(struct vm86_regs, gs) == 80);
static_assert(__builtin_offsetof(struct vm86_struct, cpu_type) == 92);
static_assert(__builtin_offsetof(struct vm86_struct, int21_revectored) == 128);
static_assert(__builtin_offsetof(struct vm86plus_struct, vm86plus) == 160);
