// Patching by processor feature, lock prefixes and live text writes, on
// sites of this image's own test code.
#include <tovix/alternative.h>
#include <tovix/atomic.h>
#include <tovix/bitops.h>
#include <tovix/cpumask.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/string.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/smp.h>

// Sites: small functions returning a value in EAX.  The replacements are
// only ever copied, never run where they lie.
asm(".pushsection .text\n"
    ".balign 16\n"
    ".globl altk_mov\n"
    "altk_mov: movl $1, %eax\n ret\n"
    ".balign 16\n"
    ".globl altk_pad\n"
    "altk_pad: movl $1, %eax\n .byte 0x66, 0x90\n ret\n"
    ".balign 16\n"
    ".globl altk_call\n"
    "altk_call: call altk_ret1\n ret\n"
    "altk_ret1: movl $1, %eax\n ret\n"
    ".globl altk_ret7\n"
    "altk_ret7: movl $7, %eax\n ret\n"
    // A locked add recorded in the image's lock-prefix table, and one that
    // only this test's own table names.
    ".balign 16\n"
    ".globl altk_locked\n"
    "altk_locked: movl 4(%esp), %eax\n"
    LOCK_PREFIX_HERE "\n lock; incl (%eax)\n ret\n"
    ".balign 16\n"
    ".globl altk_own_locked\n"
    "altk_own_locked: movl 4(%esp), %eax\n"
    "altk_own_prefix: lock; incl (%eax)\n ret\n"
    "altk_own_end:\n"
    ".popsection\n"
    ".pushsection .rodata\n"
    ".globl altk_repl_mov2\n"
    "altk_repl_mov2: movl $2, %eax\n"
    ".globl altk_repl_xor\n"
    "altk_repl_xor: xorl %eax, %eax\n"
    ".globl altk_repl_call7\n"
    "altk_repl_call7: call altk_ret7\n"
    ".balign 4\n"
    ".globl altk_own_locks\n"
    "altk_own_locks: .long altk_own_prefix - .\n"
    ".long 0\n"
    ".globl altk_own_locks_end\n"
    "altk_own_locks_end:\n"
    ".popsection\n");

extern "C" {
extern char _text[], _etext[];
int altk_mov(void), altk_pad(void), altk_call(void);
void altk_locked(int *), altk_own_locked(int *);
extern u8 altk_repl_mov2[], altk_repl_xor[], altk_repl_call7[];
extern s32 altk_own_locks[], altk_own_locks_end[];
extern u8 altk_own_prefix[], altk_own_end[];
}

namespace {

// The lock prefixes go when one CPU is all there will be, unless the boot
// option keeps them.
bool expect_uniproc()
{
    return !ktest_cmdline_has("noreplace-smp") && (num_present_cpus() == 1 || setup_max_cpus <= 1);
}

void lock_prefixes_follow_the_processor_count(ktest *t)
{
    const u8 want = expect_uniproc() ? 0x3e : 0xf0;
    KT_EXPECT_EQ(t, alternatives_uniproc_patched(), expect_uniproc());
    KT_EXPECT_EQ(t, ((const u8 *)&altk_locked)[4], want);
    // The header's atomics are recorded too: set_bit's prefix sits at
    // the instruction it guards, whichever form it now has.
    int word = 41;
    altk_locked(&word);
    KT_EXPECT_EQ(t, word, 42);
    bitmap_word bits = 0;
    set_bit(3, &bits);
    KT_EXPECT_EQ(t, bits, 8u);
    KT_EXPECT(t, test_and_set_bit(3, &bits));
}

// The header atomics record their prefixes too.
void atomic_header_prefix_is_recorded(ktest *t)
{
    // The table itself is gone when it can never be needed again; its
    // sites are still visible through the kernel's own atomics.
    const u8 want = expect_uniproc() ? 0x3e : 0xf0;
    atomic_t v = ATOMIC_INIT(0);
    KT_EXPECT_EQ(t, atomic_add_return(5, &v), 5);
    // Find the xadd this test just ran: scan this function for 0x0f 0xc1
    // preceded by the prefix.
    const u8 *p = (const u8 *)&atomic_header_prefix_is_recorded;
    int seen = 0;
    for (int i = 1; i < 512 && p + i < (const u8 *)_etext; i++) {
        if (p[i] == 0x0f && p[i + 1] == 0xc1 && (p[i - 1] == 0xf0 || p[i - 1] == 0x3e)) {
            KT_EXPECT_EQ(t, p[i - 1], want);
            seen++;
            break;
        }
    }
    KT_EXPECT(t, seen == 1);
    KT_EXPECT(t, (const char *)p > _text);
}

int first_missing_feature()
{
    for (int bit = 0; bit < NCAPINTS * 32; bit++)
        if (!boot_cpu_has(bit))
            return bit;
    return -1;
}

struct alt_case {
    const char *name;
    int (*fn)(void);
    u8 *replacement;
    u8 instrlen, replacementlen;
    bool feature_present;
    int before, after;
};

void apply_alternatives_table(ktest *t)
{
    const alt_case cases[] = {
        {"same length", altk_mov, altk_repl_mov2, 5, 5, true, 1, 2},
        {"feature missing", altk_mov, altk_repl_mov2, 5, 5, false, 1, 1},
        {"padded with no-ops", altk_pad, altk_repl_xor, 7, 2, true, 1, 0},
        {"relative call moved", altk_call, altk_repl_call7, 5, 5, true, 1, 7},
    };
    int missing = first_missing_feature();
    KT_EXPECT(t, missing >= 0);
    for (const alt_case &c : cases) {
        u8 *site = (u8 *)c.fn;
        u8 saved[16];
        memcpy(saved, site, c.instrlen);
        KT_EXPECT_EQ(t, c.fn(), c.before);

        struct alt_instr rec;
        rec.instr_offset = (s32)(site - (u8 *)&rec.instr_offset);
        rec.repl_offset = (s32)(c.replacement - (u8 *)&rec.repl_offset);
        rec.cpuid = (u16)(c.feature_present ? X86_FEATURE_FPU : missing);
        rec.instrlen = c.instrlen;
        rec.replacementlen = c.replacementlen;
        apply_alternatives(&rec, &rec + 1);

        int got = c.fn();
        if (got != c.after)
            ktest_fail(t, __FILE__, __LINE__, "%s: returned %d, expected %d", c.name, got, c.after);
        unsigned pad = c.instrlen - c.replacementlen;
        if (c.feature_present && pad && memcmp(site + c.replacementlen, ideal_nops[pad], pad) != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: padding is not the ideal %u-byte no-op", c.name, pad);

        mutex_lock(&text_mutex);
        text_poke(site, saved, c.instrlen);
        mutex_unlock(&text_mutex);
        KT_EXPECT_EQ(t, c.fn(), c.before);
    }
}

void ideal_nops_fit_the_processor(ktest *t)
{
    // Every table entry n is n bytes of one or more no-ops; the chosen
    // table is one of the four.
    KT_EXPECT(t, ideal_nops == intel_nops || ideal_nops == p6_nops || ideal_nops == k7_nops ||
                     ideal_nops == k8_nops);
    if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && !boot_cpu_has(X86_FEATURE_NOPL) &&
        !(boot_cpu_data.x86 == 6 && boot_cpu_data.x86_model >= 0x0f && boot_cpu_data.x86_model <= 0x2f))
        KT_EXPECT(t, ideal_nops == intel_nops);
    static const u8 p6_5[] = {0x0f, 0x1f, 0x44, 0x00, 0x00};
    KT_EXPECT(t, memcmp(p6_nops[P6_NOP5_ATOMIC], p6_5, 5) == 0);
}

// A module-like range with its own lock table: removed only while the
// prefixes are off, recorded only if a second CPU may come, and then
// reserved against probes.
void module_lock_table(ktest *t)
{
    static int fake_mod;
    struct module *mod = (struct module *)&fake_mod;
    u8 *text = (u8 *)&altk_own_locked;
    KT_EXPECT_EQ(t, *altk_own_prefix, 0xf0);
    alternatives_smp_module_add(mod, "ktest", altk_own_locks, altk_own_locks_end, text, altk_own_end);
    KT_EXPECT_EQ(t, *altk_own_prefix, alternatives_uniproc_patched() ? 0x3e : 0xf0);
    int word = 1;
    altk_own_locked(&word);
    KT_EXPECT_EQ(t, word, 2);

    bool recorded = alternatives_uniproc_patched() && num_possible_cpus() > 1;
    KT_EXPECT_EQ(t, alternatives_text_reserved(altk_own_prefix, altk_own_prefix + 1), recorded);
    KT_EXPECT_EQ(t, alternatives_text_reserved(altk_own_prefix + 1, altk_own_end), 0);
    alternatives_smp_module_del(mod);
    KT_EXPECT_EQ(t, alternatives_text_reserved(altk_own_prefix, altk_own_prefix + 1), 0);

    static const u8 lock = 0xf0;
    mutex_lock(&text_mutex);
    text_poke(altk_own_prefix, &lock, 1);
    mutex_unlock(&text_mutex);
}

// The breakpoint handler claims only its own address, in kernel mode,
// while a live patch is in progress.
void poke_int3_handler_ignores_other_traps(ktest *t)
{
    struct pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    regs.ip = (unsigned long)&altk_mov + 1;
    regs.cs = 0x60;
    KT_EXPECT_EQ(t, poke_int3_handler(&regs), 0);
    KT_EXPECT_EQ(t, regs.ip, (unsigned long)&altk_mov + 1);
}

} // namespace

KTEST_SUITE(alternative, KTEST_CASE(lock_prefixes_follow_the_processor_count),
            KTEST_CASE(atomic_header_prefix_is_recorded), KTEST_CASE(apply_alternatives_table),
            KTEST_CASE(ideal_nops_fit_the_processor), KTEST_CASE(module_lock_table),
            KTEST_CASE(poke_int3_handler_ignores_other_traps));
