// Run-time code patching of the image's own text.
//
// Every write to text that may be running goes through text_poke (one CPU
// at a time, under text_mutex) or text_poke_bp (other CPUs may be
// executing the site).  Start-up writes that no other CPU can see use
// text_poke_early.  Masking here is the root stage's stall bit only: the
// head domain keeps its interrupts while text changes.
#include <tovix/alternative.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/smp.h>
#include <tovix/x86/tlbflush.h>

extern "C" char _text[], _etext[];

#define X86_FEATURE_K8 (3 * 32 + 4)
#define X86_FEATURE_K7 (3 * 32 + 5)

int noreplace_smp;
int debug_alternative;
DEFINE_MUTEX(text_mutex);

static int __init setup_noreplace_smp(char *)
{
    noreplace_smp = 1;
    return 1;
}
__setup("noreplace-smp", setup_noreplace_smp);

static int __init debug_alt(char *)
{
    debug_alternative = 1;
    return 1;
}
__setup("debug-alternative", debug_alt);

#define DPRINTK(fmt, ...)                                       \
    do {                                                        \
        if (debug_alternative)                                  \
            printk(KERN_DEBUG "%s: " fmt "\n", __func__, ##__VA_ARGS__); \
    } while (0)

// ------------------------------------------------------------------ no-ops

static const unsigned char in2[] = {0x89, 0xf6}, in3[] = {0x8d, 0x76, 0x00}, in4[] = {0x8d, 0x74, 0x26, 0x00},
                           in5[] = {0x90, 0x8d, 0x74, 0x26, 0x00}, in6[] = {0x8d, 0xb6, 0, 0, 0, 0},
                           in7[] = {0x8d, 0xb4, 0x26, 0, 0, 0, 0}, in8[] = {0x90, 0x8d, 0xb4, 0x26, 0, 0, 0, 0},
                           in9[] = {0x3e, 0x8d, 0x74, 0x26, 0x00};
static const unsigned char p62[] = {0x66, 0x90}, p63[] = {0x0f, 0x1f, 0x00}, p64[] = {0x0f, 0x1f, 0x40, 0x00},
                           p65[] = {0x0f, 0x1f, 0x44, 0x00, 0x00}, p66[] = {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00},
                           p67[] = {0x0f, 0x1f, 0x80, 0, 0, 0, 0}, p68[] = {0x0f, 0x1f, 0x84, 0x00, 0, 0, 0, 0};
static const unsigned char k72[] = {0x8b, 0xc0}, k73[] = {0x8d, 0x04, 0x20}, k74[] = {0x8d, 0x44, 0x20, 0x00},
                           k75[] = {0x8d, 0x44, 0x20, 0x00, 0x90}, k76[] = {0x8d, 0x80, 0, 0, 0, 0},
                           k77[] = {0x8d, 0x04, 0x05, 0, 0, 0, 0}, k78[] = {0x8d, 0x04, 0x05, 0, 0, 0, 0, 0x90},
                           k79[] = {0x3e, 0x8d, 0x44, 0x20, 0x00};
static const unsigned char k82[] = {0x66, 0x90}, k83[] = {0x66, 0x66, 0x90}, k84[] = {0x66, 0x66, 0x66, 0x90},
                           k85[] = {0x66, 0x66, 0x90, 0x66, 0x90}, k86[] = {0x66, 0x66, 0x90, 0x66, 0x66, 0x90},
                           k87[] = {0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x90},
                           k88[] = {0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90},
                           k89[] = {0x66, 0x66, 0x66, 0x66, 0x90};
static const unsigned char one_nop[] = {0x90};

const unsigned char *const intel_nops[] = {nullptr, one_nop, in2, in3, in4, in5, in6, in7, in8, in9};
const unsigned char *const p6_nops[] = {nullptr, one_nop, p62, p63, p64, p65, p66, p67, p68, p65};
const unsigned char *const k7_nops[] = {nullptr, one_nop, k72, k73, k74, k75, k76, k77, k78, k79};
const unsigned char *const k8_nops[] = {nullptr, one_nop, k82, k83, k84, k85, k86, k87, k88, k89};

const unsigned char *const *ideal_nops = intel_nops;

void __init arch_init_ideal_nops(void)
{
    const struct cpuinfo_x86 *c = &boot_cpu_data;
    if (c->x86_vendor == X86_VENDOR_INTEL) {
        // These models decode the K8 prefix sequences faster than NOPL.
        if (c->x86 == 6 && c->x86_model >= 0x0f && c->x86_model <= 0x2f && c->x86_model != 0x1c &&
            c->x86_model != 0x26 && c->x86_model != 0x27)
            ideal_nops = k8_nops;
        else if (boot_cpu_has(X86_FEATURE_NOPL))
            ideal_nops = p6_nops;
        else
            ideal_nops = intel_nops;
    } else if (boot_cpu_has(X86_FEATURE_K8)) {
        ideal_nops = k8_nops;
    } else if (boot_cpu_has(X86_FEATURE_K7)) {
        ideal_nops = k7_nops;
    } else {
        ideal_nops = intel_nops;
    }
}

static void add_nops(unsigned char *insns, unsigned int len)
{
    while (len > 0) {
        unsigned int n = len > ASM_NOP_MAX ? ASM_NOP_MAX : len;
        memcpy(insns, ideal_nops[n], n);
        insns += n;
        len -= n;
    }
}

// ------------------------------------------------------------------ writes

static inline void sync_core(void)
{
    u32 a, b, c, d;
    cpuid(1, &a, &b, &c, &d);
}

static void do_sync_core(void *) { sync_core(); }

void *text_poke_early(void *addr, const void *opcode, size_t len)
{
    unsigned long flags;
    local_irq_save(flags);
    memcpy(addr, opcode, len);
    sync_core();
    local_irq_restore(flags);
    return addr;
}

void *text_poke(void *addr, const void *opcode, size_t len)
{
    struct page *pages[2];
    if (is_vmalloc_or_module_addr(addr)) {
        pages[0] = vmalloc_to_page(addr);
        if ((((unsigned long)addr + len - 1) & PAGE_MASK) != ((unsigned long)addr & PAGE_MASK))
            pages[1] = vmalloc_to_page((char *)addr + PAGE_SIZE);
        else
            pages[1] = nullptr;
    } else {
        pages[0] = virt_to_page(addr);
        WARN_ON(!PageReserved(pages[0]));
        pages[1] = virt_to_page((char *)addr + PAGE_SIZE);
    }
    BUG_ON(!pages[0]);

    unsigned long flags;
    local_irq_save(flags);
    set_fixmap(FIX_TEXT_POKE0, page_to_phys(pages[0]));
    if (pages[1])
        set_fixmap(FIX_TEXT_POKE1, page_to_phys(pages[1]));
    // FIX_TEXT_POKE1 lies just above FIX_TEXT_POKE0, so a write past the
    // first page's end lands in the second.
    char *vaddr = (char *)fix_to_virt(FIX_TEXT_POKE0);
    memcpy(vaddr + ((unsigned long)addr & ~PAGE_MASK), opcode, len);
    clear_fixmap(FIX_TEXT_POKE0);
    if (pages[1])
        clear_fixmap(FIX_TEXT_POKE1);
    __flush_tlb();
    sync_core();
    for (size_t i = 0; i < len; i++)
        BUG_ON(((const char *)addr)[i] != ((const char *)opcode)[i]);
    local_irq_restore(flags);
    return addr;
}

static volatile bool bp_patching_in_progress;
static void *bp_int3_handler, *bp_int3_addr;

// The last sites text_poke_bp patched.  A CPU may still run a breakpoint
// at one of them after its patch ended (an emulator keeps executing code
// it translated before the write until it leaves that block): the trap
// then finds the new instruction in place and runs it.
constexpr unsigned int BP_RECENT = 64;
static unsigned long bp_recent[BP_RECENT];
static unsigned int bp_recent_next;

static bool bp_was_patched(unsigned long addr)
{
    for (unsigned int i = 0; i < BP_RECENT; i++)
        if (__atomic_load_n(&bp_recent[i], __ATOMIC_RELAXED) == addr)
            return true;
    return false;
}

int poke_int3_handler(struct pt_regs *regs)
{
    if ((regs->flags & 0x20000) || (regs->cs & 3) > 2)
        return 0;
    if (bp_patching_in_progress) {
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (regs->ip == (unsigned long)bp_int3_addr) {
            regs->ip = (unsigned long)bp_int3_handler;
            return 1;
        }
    }
    unsigned long site = regs->ip - 1;
    if (bp_was_patched(site) && *(const volatile u8 *)site != 0xcc) {
        regs->ip = site;
        return 1;
    }
    return 0;
}

void *text_poke_bp(void *addr, const void *opcode, size_t len, void *handler)
{
    static const unsigned char int3 = 0xcc;
    bp_int3_handler = handler;
    bp_int3_addr = (u8 *)addr + 1;
    __atomic_store_n(&bp_recent[bp_recent_next++ % BP_RECENT], (unsigned long)addr, __ATOMIC_RELAXED);
    // The handler and address must be visible before any CPU can trap.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    bp_patching_in_progress = true;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);

    text_poke(addr, &int3, 1);
    on_each_cpu(do_sync_core, nullptr, 1);
    if (len > 1) {
        text_poke((char *)addr + 1, (const char *)opcode + 1, len - 1);
        on_each_cpu(do_sync_core, nullptr, 1);
    }
    text_poke(addr, opcode, 1);
    on_each_cpu(do_sync_core, nullptr, 1);
    // An emulator may have translated the site from its breakpoint while
    // the write above went on, and keep that translation once the write is
    // done: a CPU running it would trap at a site that no longer holds a
    // breakpoint, come back to it, and trap again for ever.  Every such
    // translation was finished before its CPU answered the call above, so
    // writing the first byte once more, unchanged, throws them all away.
    text_poke(addr, opcode, 1);

    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    bp_patching_in_progress = false;
    return addr;
}

// ------------------------------------------------------------------ feature patching

void apply_alternatives(struct alt_instr *start, struct alt_instr *end)
{
    u8 insnbuf[254];
    DPRINTK("alt table %p -> %p", start, end);
    for (struct alt_instr *a = start; a < end; a++) {
        u8 *instr = (u8 *)&a->instr_offset + a->instr_offset;
        u8 *replacement = (u8 *)&a->repl_offset + a->repl_offset;
        BUG_ON(a->replacementlen > a->instrlen);
        BUG_ON(a->instrlen > sizeof(insnbuf));
        BUG_ON(a->cpuid >= NCAPINTS * 32);
        if (!boot_cpu_has(a->cpuid))
            continue;
        memcpy(insnbuf, replacement, a->replacementlen);
        // A relative call keeps its target from the site's address.
        if (*insnbuf == 0xe8 && a->replacementlen == 5) {
            s32 rel;
            memcpy(&rel, insnbuf + 1, 4);
            rel += (s32)(replacement - instr);
            memcpy(insnbuf + 1, &rel, 4);
        }
        add_nops(insnbuf + a->replacementlen, a->instrlen - a->replacementlen);
        text_poke_early(instr, insnbuf, a->instrlen);
    }
}

// ------------------------------------------------------------------ lock prefixes

struct smp_alt_module {
    struct module *mod;
    const char *name;
    const s32 *locks, *locks_end;
    u8 *text, *text_end;
    struct list_head next;
};
static LIST_HEAD(smp_alt_modules);
static DEFINE_MUTEX(smp_alt);
static bool uniproc_patched;

bool alternatives_uniproc_patched(void) { return uniproc_patched; }

static void alternatives_smp_lock(const s32 *start, const s32 *end, u8 *text, u8 *text_end)
{
    static const u8 lock = 0xf0;
    mutex_lock(&text_mutex);
    for (const s32 *poff = start; poff < end; poff++) {
        u8 *ptr = (u8 *)poff + *poff;
        if (!*poff || ptr < text || ptr >= text_end)
            continue;
        if (*ptr == 0x3e)
            text_poke(ptr, &lock, 1);
    }
    mutex_unlock(&text_mutex);
}

static void alternatives_smp_unlock(const s32 *start, const s32 *end, u8 *text, u8 *text_end)
{
    static const u8 ds = 0x3e;
    mutex_lock(&text_mutex);
    for (const s32 *poff = start; poff < end; poff++) {
        u8 *ptr = (u8 *)poff + *poff;
        if (!*poff || ptr < text || ptr >= text_end)
            continue;
        if (*ptr == 0xf0)
            text_poke(ptr, &ds, 1);
    }
    mutex_unlock(&text_mutex);
}

void alternatives_smp_module_add(struct module *mod, const char *name, void *locks, void *locks_end, void *text,
                                 void *text_end)
{
    mutex_lock(&smp_alt);
    if (!uniproc_patched)
        goto unlock;
    // With one possible CPU the change never has to be undone.
    if (num_possible_cpus() > 1) {
        struct smp_alt_module *smp = (struct smp_alt_module *)kzalloc(sizeof(*smp), GFP_KERNEL_CTX);
        if (!smp)
            goto unlock;
        smp->mod = mod;
        smp->name = name;
        smp->locks = (const s32 *)locks;
        smp->locks_end = (const s32 *)locks_end;
        smp->text = (u8 *)text;
        smp->text_end = (u8 *)text_end;
        DPRINTK("locks %p -> %p, text %p -> %p, name %s", smp->locks, smp->locks_end, smp->text,
                smp->text_end, smp->name);
        list_add_tail(&smp->next, &smp_alt_modules);
    }
    alternatives_smp_unlock((const s32 *)locks, (const s32 *)locks_end, (u8 *)text, (u8 *)text_end);
unlock:
    mutex_unlock(&smp_alt);
}

void alternatives_smp_module_del(struct module *mod)
{
    mutex_lock(&smp_alt);
    struct smp_alt_module *item;
    list_for_each_entry(item, &smp_alt_modules, next) {
        if (mod != item->mod)
            continue;
        list_del(&item->next);
        kfree(item);
        break;
    }
    mutex_unlock(&smp_alt);
}

void alternatives_enable_smp(void)
{
    BUG_ON(num_possible_cpus() == 1);
    mutex_lock(&smp_alt);
    if (uniproc_patched) {
        pr_info("SMP alternatives: switching to SMP code\n");
        BUG_ON(num_online_cpus() != 1);
        clear_cpu_cap(&boot_cpu_data, X86_FEATURE_UP);
        clear_cpu_cap(&per_cpu(cpu_info, 0), X86_FEATURE_UP);
        struct smp_alt_module *mod;
        list_for_each_entry(mod, &smp_alt_modules, next)
            alternatives_smp_lock(mod->locks, mod->locks_end, mod->text, mod->text_end);
        uniproc_patched = false;
    }
    mutex_unlock(&smp_alt);
}

int alternatives_text_reserved(void *start, void *end)
{
    struct smp_alt_module *mod;
    list_for_each_entry(mod, &smp_alt_modules, next) {
        if ((u8 *)mod->text > (u8 *)end || (u8 *)mod->text_end < (u8 *)start)
            continue;
        for (const s32 *poff = mod->locks; poff < mod->locks_end; poff++) {
            const u8 *ptr = (const u8 *)poff + *poff;
            if ((u8 *)start <= ptr && ptr < (u8 *)end)
                return 1;
        }
    }
    return 0;
}

void __init alternative_instructions(void)
{
    // No NMI handler may run code while it is being rewritten.
    stop_nmi();
    apply_alternatives(__alt_instructions, __alt_instructions_end);

    if (!noreplace_smp && (num_present_cpus() == 1 || setup_max_cpus <= 1)) {
        uniproc_patched = true;
        alternatives_smp_module_add(nullptr, "core kernel", __smp_locks, __smp_locks_end, _text, _etext);
    }
    // Nobody will ever put the prefixes back: the table is garbage.
    if (!uniproc_patched || num_possible_cpus() == 1)
        free_init_pages("SMP alternatives", (unsigned long)__smp_locks, (unsigned long)__smp_locks_end);
    restart_nmi();
}
