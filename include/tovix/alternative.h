// Run-time code patching: instruction sequences replaced by better ones
// when the boot processor has a feature, the lock prefixes of atomic
// instructions removed while only one processor can run, and live writes
// to kernel text.
#pragma once

#include <tovix/types.h>

// One record of the alternatives table: the instruction at instr_offset's
// address + its value is replaced by the one at repl_offset's address +
// its value when the boot processor has feature cpuid.
struct alt_instr {
    s32 instr_offset;
    s32 repl_offset;
    u16 cpuid;
    u8 instrlen;
    u8 replacementlen; // never above instrlen
} __attribute__((packed));
static_assert(sizeof(struct alt_instr) == 12);

// An atomic instruction's lock prefix, recorded in the lock-prefix table
// (an s32 per prefix: distance from the entry to the 0xF0 byte) so that a
// uniprocessor boot can turn it into a harmless 0x3E and SMP bring-up can
// put it back.
#ifdef TOVIX_HOST
#define LOCK_PREFIX "lock; "
#else
#define LOCK_PREFIX_HERE               \
    ".pushsection .smp_locks,\"a\"\n"  \
    ".balign 4\n"                      \
    ".long 671f - .\n"                 \
    ".popsection\n"                    \
    "671:"
#define LOCK_PREFIX LOCK_PREFIX_HERE "\n\tlock; "
#endif

struct module;
struct pt_regs;

extern "C" {
extern struct alt_instr __alt_instructions[], __alt_instructions_end[];
extern s32 __smp_locks[], __smp_locks_end[];

// Entry n (1..8) is an n-byte no-op; entry 9 the single-instruction
// 5-byte no-op a jump site holds.
#define ASM_NOP_MAX 8
#define P6_NOP5_ATOMIC 9
extern const unsigned char *const *ideal_nops;
extern const unsigned char *const intel_nops[];
extern const unsigned char *const p6_nops[];
extern const unsigned char *const k7_nops[];
extern const unsigned char *const k8_nops[];

extern int noreplace_smp;
extern int debug_alternative;
extern struct mutex text_mutex;

void arch_init_ideal_nops(void);
void alternative_instructions(void);
void apply_alternatives(struct alt_instr *start, struct alt_instr *end);
void *text_poke_early(void *addr, const void *opcode, size_t len);
void *text_poke(void *addr, const void *opcode, size_t len);
void *text_poke_bp(void *addr, const void *opcode, size_t len, void *handler);
int poke_int3_handler(struct pt_regs *regs);
void alternatives_smp_module_add(struct module *mod, const char *name, void *locks, void *locks_end,
                                 void *text, void *text_end);
void alternatives_smp_module_del(struct module *mod);
void alternatives_enable_smp(void);
int alternatives_text_reserved(void *start, void *end);
// Nonzero while the lock prefixes are turned off.
bool alternatives_uniproc_patched(void);
}
