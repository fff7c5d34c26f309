// Loadable modules: turning an image into a formed module (checks, layout,
// symbol resolution against the export tables, relocation), the load and
// unload system calls, module states, references and uses, the module's
// /sys/module directory, /proc/modules, and the address queries other
// code asks of loaded modules.
//
// Writers of the module list hold module_mutex; readers that cannot sleep
// walk it with preemption disabled.  Entries are added with RCU publication
// and leave only under stop_machine, followed by an RCU-sched grace period
// before their memory goes.
#include <tovix/async.h>
#include <tovix/binfmts.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/extable.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/jump_label.h>
#include <tovix/kallsyms.h>
#include <tovix/kobject.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/module_image.h>
#include <tovix/moduleloader.h>
#include <tovix/moduleparam.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/oflux.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/stop_machine.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/uaccess.h>
#include <tovix/vermagic.h>
#include <tovix/vsprintf.h>
#include <tovix/vmalloc.h>
#include <tovix/wait.h>
#include <tovix/x86/cacheflush.h>

// Operation tables name only the operations they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// finit_module's flags.
#define MODULE_INIT_IGNORE_MODVERSIONS 1
#define MODULE_INIT_IGNORE_VERMAGIC 2
// delete_module's force flag (O_TRUNC).
#define MODULE_FLAG_FORCE 0x200

extern "C" {

// The image's export tables (written by the module tool, linked in the
// second pass).
extern const struct kernel_symbol __start___ksymtab[], __stop___ksymtab[];
extern const struct kernel_symbol __start___ksymtab_gpl[], __stop___ksymtab_gpl[];
extern const struct kernel_symbol __start___ksymtab_gpl_future[], __stop___ksymtab_gpl_future[];
extern const struct kernel_symbol __start___ksymtab_unused[], __stop___ksymtab_unused[];
extern const struct kernel_symbol __start___ksymtab_unused_gpl[], __stop___ksymtab_unused_gpl[];
extern const unsigned long __start___kcrctab[], __start___kcrctab_gpl[], __start___kcrctab_gpl_future[];
extern const unsigned long __start___kcrctab_unused[], __start___kcrctab_unused_gpl[];
extern char _stext[], _etext[];

DEFINE_MUTEX(module_mutex);
int modules_disabled;
char last_unloaded_module[MODULE_NAME_LEN + 1];

} // extern "C"

// The "sections" group and "notes" directory of a module.
struct module_sect_attr {
    struct module_attribute mattr;
    char *name;
    unsigned long address;
};

struct module_sect_attrs {
    struct attribute_group grp;
    unsigned int nsections;
    struct module_sect_attr attrs[];
};

struct module_notes_attrs {
    struct kobject *dir;
    unsigned int notes;
    struct bin_attribute attrs[];
};

namespace {

const char vermagic[] = VERMAGIC_STRING;

// Newest first.
LIST_HEAD(modules);
// Woken whenever a module finishes loading or fails.
DECLARE_WAIT_QUEUE_HEAD(module_wq);
BLOCKING_NOTIFIER_HEAD(module_notify_list);

// Bounds of all module memory ever allocated, for quick rejection.
unsigned long module_addr_min = -1UL, module_addr_max = 0;

// One use of a module by another.
struct module_use {
    struct list_head source_list;
    struct list_head target_list;
    struct module *source, *target;
};

// The jump-label table of a module that has one.
struct jl_link {
    struct list_head node;
    struct jump_label_module jlm;
};
LIST_HEAD(jl_links); // under module_mutex

bool within(unsigned long addr, void *start, unsigned long size)
{
    return addr >= (unsigned long)start && addr < (unsigned long)start + size;
}

inline bool module_is_live(struct module *mod) { return mod->state != MODULE_STATE_GOING; }

const char *module_name(struct module *mod) { return mod ? mod->name : "kernel"; }

void add_taint_module(struct module *mod, unsigned flag, enum lockdep_ok lockdep_ok)
{
    add_taint(flag, lockdep_ok);
    mod->taints |= (1U << flag);
}

// ------------------------------------------------------------ exports

struct symsearch {
    const struct kernel_symbol *start, *stop;
    const unsigned long *crcs;
    bool unused;
};

struct find_symbol_arg {
    const char *name;
    bool warn;
    struct module *owner;
    const unsigned long *crc;
    const struct kernel_symbol *sym;
};

bool each_symbol_in_section(const struct symsearch *arr, unsigned int arrsize, struct module *owner,
                            bool (*fn)(const struct symsearch *syms, struct module *owner, void *data), void *data)
{
    for (unsigned int j = 0; j < arrsize; j++)
        if (fn(&arr[j], owner, data))
            return true;
    return false;
}

// Callers hold module_mutex or have preemption disabled.
bool each_symbol_section(bool (*fn)(const struct symsearch *arr, struct module *owner, void *data), void *data)
{
    const struct symsearch arr[] = {
        {__start___ksymtab, __stop___ksymtab, __start___kcrctab, false},
        {__start___ksymtab_gpl, __stop___ksymtab_gpl, __start___kcrctab_gpl, false},
        {__start___ksymtab_gpl_future, __stop___ksymtab_gpl_future, __start___kcrctab_gpl_future, false},
        {__start___ksymtab_unused, __stop___ksymtab_unused, __start___kcrctab_unused, true},
        {__start___ksymtab_unused_gpl, __stop___ksymtab_unused_gpl, __start___kcrctab_unused_gpl, true},
    };
    if (each_symbol_in_section(arr, ARRAY_SIZE(arr), nullptr, fn, data))
        return true;
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        const struct symsearch marr[] = {
            {mod->syms, mod->syms + mod->num_syms, mod->crcs, false},
            {mod->gpl_syms, mod->gpl_syms + mod->num_gpl_syms, mod->gpl_crcs, false},
            {mod->gpl_future_syms, mod->gpl_future_syms + mod->num_gpl_future_syms, mod->gpl_future_crcs, false},
            {mod->unused_syms, mod->unused_syms + mod->num_unused_syms, mod->unused_crcs, true},
            {mod->unused_gpl_syms, mod->unused_gpl_syms + mod->num_unused_gpl_syms, mod->unused_gpl_crcs, true},
        };
        if (each_symbol_in_section(marr, ARRAY_SIZE(marr), mod, fn, data))
            return true;
    }
    return false;
}

bool find_symbol_in_section(const struct symsearch *syms, struct module *owner, void *data)
{
    auto *fsa = static_cast<find_symbol_arg *>(data);
    size_t lo = 0, hi = (size_t)(syms->stop - syms->start);
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        int c = strcmp(fsa->name, syms->start[mid].name);
        if (c == 0) {
            if (syms->unused && fsa->warn) {
                pr_warn("Symbol %s is marked as UNUSED, however this module is using it.\n", fsa->name);
                pr_warn("This symbol will go away in the future.\n");
                pr_warn("Please evalute if this is the right api to use and if it really is, submit a report "
                        "the tovix kernel mailinglist together with submitting your code for inclusion.\n");
            }
            fsa->owner = owner;
            fsa->crc = syms->crcs ? syms->crcs + mid : nullptr;
            fsa->sym = &syms->start[mid];
            return true;
        }
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return false;
}

} // namespace

extern "C" {

// An exported symbol, its owner (NULL: the image) and its CRC (or NULL);
// module_mutex held or preemption disabled.
const struct kernel_symbol *find_symbol(const char *name, struct module **owner, const unsigned long **crc,
                                        bool warn)
{
    find_symbol_arg fsa = {name, warn, nullptr, nullptr, nullptr};
    if (each_symbol_section(find_symbol_in_section, &fsa)) {
        if (owner)
            *owner = fsa.owner;
        if (crc)
            *crc = fsa.crc;
        return fsa.sym;
    }
    pr_debug("Failed to find symbol %s\n", name);
    return nullptr;
}

} // extern "C"

namespace {

// ------------------------------------------------------------ forcing and versions

int try_to_force_load(struct module *mod, const char *reason)
{
    if (!test_taint(TAINT_FORCED_MODULE))
        pr_warn("%s: %s: kernel tainted.\n", mod->name, reason);
    add_taint_module(mod, TAINT_FORCED_MODULE, LOCKDEP_NOW_UNRELIABLE);
    return 0;
}

bool check_version(Elf32_Shdr *sechdrs, unsigned int versindex, const char *symname, struct module *mod,
                   const unsigned long *crc)
{
    // The exporter has no CRC: nothing to compare.
    if (!crc)
        return true;
    if (versindex == 0)
        return try_to_force_load(mod, symname) == 0;
    auto *versions = reinterpret_cast<struct modversion_info *>(sechdrs[versindex].sh_addr);
    unsigned int num = sechdrs[versindex].sh_size / sizeof(struct modversion_info);
    for (unsigned int i = 0; i < num; i++) {
        if (strncmp(versions[i].name, symname, MODULE_NAME_LEN) != 0)
            continue;
        if (versions[i].crc == *crc)
            return true;
        pr_debug("Found checksum %lX vs module %lX\n", *crc, versions[i].crc);
        pr_warn("%s: disagrees about version of symbol %s\n", mod->name, symname);
        return false;
    }
    pr_warn("%s: no symbol version for %s\n", mod->name, symname);
    return false;
}

bool check_modstruct_version(Elf32_Shdr *sechdrs, unsigned int versindex, struct module *mod)
{
    const unsigned long *crc = nullptr;
    preempt_disable();
    bool found = find_symbol("module_layout", nullptr, &crc, true) != nullptr;
    preempt_enable();
    BUG_ON(!found);
    return check_version(sechdrs, versindex, "module_layout", mod, crc);
}

// With version records the release is not compared, only what follows it.
bool same_magic(const char *amagic, const char *bmagic, bool has_crcs)
{
    if (has_crcs) {
        amagic += strcspn(amagic, " ");
        bmagic += strcspn(bmagic, " ");
    }
    return strcmp(amagic, bmagic) == 0;
}

// ------------------------------------------------------------ the image

void *section_addr(const load_info *info, const char *name)
{
    return (void *)info->sechdrs[find_sec(info, name)].sh_addr;
}

void *section_objs(const load_info *info, const char *name, size_t object_size, unsigned int *num)
{
    unsigned int sec = find_sec(info, name);
    *num = info->sechdrs[sec].sh_size / object_size;
    return (void *)info->sechdrs[sec].sh_addr;
}

// The section table, the indices of the special sections and the
// descriptor (still in the image).  Returns the descriptor or an error.
struct module *setup_load_info(load_info *info, int flags)
{
    int err = setup_sections(info, !(flags & MODULE_INIT_IGNORE_MODVERSIONS));
    if (err)
        return (struct module *)ERR_PTR(err);
    auto *mod = (struct module *)info->sechdrs[info->index.mod].sh_addr;
    if (!check_modstruct_version(info->sechdrs, info->index.vers, mod))
        return (struct module *)ERR_PTR(-ENOEXEC);
    return mod;
}

int check_modinfo(struct module *mod, load_info *info, int flags)
{
    const char *modmagic = get_modinfo(info, "vermagic");
    if (flags & MODULE_INIT_IGNORE_VERMAGIC)
        modmagic = nullptr;
    if (!modmagic) {
        int err = try_to_force_load(mod, "bad vermagic");
        if (err)
            return err;
    } else if (!same_magic(modmagic, vermagic, info->index.vers)) {
        pr_err("%s: version magic '%s' should be '%s'\n", mod->name, modmagic, vermagic);
        return -ENOEXEC;
    }
    if (!get_modinfo(info, "intree"))
        add_taint_module(mod, TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
    if (get_modinfo(info, "staging")) {
        add_taint_module(mod, TAINT_CRAP, LOCKDEP_STILL_OK);
        pr_warn("%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
                mod->name);
    }
    return 0;
}

// ------------------------------------------------------------ allocation

void *module_alloc_update_bounds(unsigned long size)
{
    void *ret = module_alloc(size);
    if (ret) {
        mutex_lock(&module_mutex);
        if ((unsigned long)ret < module_addr_min)
            module_addr_min = (unsigned long)ret;
        if ((unsigned long)ret + size > module_addr_max)
            module_addr_max = (unsigned long)ret + size;
        mutex_unlock(&module_mutex);
    }
    return ret;
}

void module_free(struct module *, void *region) { vfree(region); }

int move_module(struct module *mod, load_info *info)
{
    void *ptr = module_alloc_update_bounds(mod->core_size);
    if (!ptr)
        return -ENOMEM;
    memset(ptr, 0, mod->core_size);
    mod->module_core = ptr;
    if (mod->init_size) {
        ptr = module_alloc_update_bounds(mod->init_size);
        if (!ptr) {
            module_free(mod, mod->module_core);
            return -ENOMEM;
        }
        memset(ptr, 0, mod->init_size);
        mod->module_init = ptr;
    } else {
        mod->module_init = nullptr;
    }

    pr_debug("final section addresses:\n");
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
        Elf32_Shdr *shdr = &info->sechdrs[i];
        if (!(shdr->sh_flags & SHF_ALLOC))
            continue;
        void *dest;
        if (shdr->sh_entsize & INIT_OFFSET_MASK)
            dest = (char *)mod->module_init + (shdr->sh_entsize & ~INIT_OFFSET_MASK);
        else
            dest = (char *)mod->module_core + shdr->sh_entsize;
        if (shdr->sh_type != SHT_NOBITS)
            memcpy(dest, (void *)shdr->sh_addr, shdr->sh_size);
        shdr->sh_addr = (unsigned long)dest;
        pr_debug("\t0x%lx %s\n", (unsigned long)shdr->sh_addr, info->secstrings + shdr->sh_name);
    }
    return 0;
}

struct module *layout_and_allocate(load_info *info, int flags)
{
    struct module *mod = setup_load_info(info, flags);
    if (IS_ERR(mod))
        return mod;
    int err = check_modinfo(mod, info, flags);
    if (err)
        return (struct module *)ERR_PTR(err);
    err = layout_sections(mod, info);
    if (!err)
        err = layout_symtab(mod, info);
    if (!err)
        err = move_module(mod, info);
    if (err)
        return (struct module *)ERR_PTR(err);
    // From here the descriptor is the copy in core memory.
    return (struct module *)info->sechdrs[info->index.mod].sh_addr;
}

// ------------------------------------------------------------ per-CPU area

int percpu_modalloc(struct module *mod, load_info *info)
{
    Elf32_Shdr *pcpusec = &info->sechdrs[info->index.pcpu];
    unsigned long align = pcpusec->sh_addralign;
    if (!pcpusec->sh_size)
        return 0;
    if (align > PAGE_SIZE) {
        pr_warn("%s: per-cpu alignment %li > %li\n", mod->name, (long)align, (long)PAGE_SIZE);
        align = PAGE_SIZE;
    }
    mod->percpu = __alloc_reserved_percpu(pcpusec->sh_size, align);
    if (!mod->percpu) {
        pr_warn("%s: Could not allocate %lu bytes percpu data\n", mod->name, (unsigned long)pcpusec->sh_size);
        return -ENOMEM;
    }
    mod->percpu_size = pcpusec->sh_size;
    return 0;
}

void percpu_modfree(struct module *mod) { free_percpu(mod->percpu); }

void percpu_modcopy(struct module *mod, const void *from, unsigned long size)
{
    unsigned int cpu;
    if (!mod->percpu)
        return;
    for_each_possible_cpu(cpu)
        memcpy(per_cpu_ptr((char *)mod->percpu, cpu), from, size);
}

// ------------------------------------------------------------ references and uses

int module_unload_init(struct module *mod)
{
    mod->refptr = alloc_percpu(struct module_ref);
    if (!mod->refptr)
        return -ENOMEM;
    INIT_LIST_HEAD(&mod->source_list);
    INIT_LIST_HEAD(&mod->target_list);
    // The reference held while the module initialises.
    preempt_disable();
    this_cpu_ptr(mod->refptr)->incs = 1;
    preempt_enable();
    return 0;
}

bool already_uses(struct module *a, struct module *b)
{
    struct module_use *use;
    list_for_each_entry(use, &b->source_list, source_list) {
        if (use->source == a) {
            pr_debug("%s uses %s!\n", a->name, b->name);
            return true;
        }
    }
    pr_debug("%s does not use %s!\n", a->name, b->name);
    return false;
}

int add_module_usage(struct module *a, struct module *b)
{
    pr_debug("Allocating new usage for %s.\n", a->name);
    auto *use = static_cast<struct module_use *>(kmalloc(sizeof(struct module_use), GFP_ATOMIC_CTX));
    if (!use) {
        pr_warn("%s: out of memory loading\n", a->name);
        return -ENOMEM;
    }
    use->source = a;
    use->target = b;
    list_add(&use->source_list, &b->source_list);
    list_add(&use->target_list, &a->target_list);
    return 0;
}

void module_unload_free(struct module *mod)
{
    struct module_use *use, *tmp;
    mutex_lock(&module_mutex);
    list_for_each_entry_safe(use, tmp, &mod->target_list, target_list) {
        struct module *i = use->target;
        pr_debug("%s unusing %s\n", mod->name, i->name);
        module_put(i);
        list_del(&use->source_list);
        list_del(&use->target_list);
        kfree(use);
    }
    mutex_unlock(&module_mutex);
    free_percpu(mod->refptr);
    mod->refptr = nullptr;
}

} // namespace

extern "C" {

// a uses b; module_mutex held.
int ref_module(struct module *a, struct module *b)
{
    if (b == nullptr || already_uses(a, b))
        return 0;
    BUG_ON(b->state == MODULE_STATE_UNFORMED);
    if (b->state == MODULE_STATE_COMING)
        return -EBUSY;
    if (!try_module_get(b))
        return -ENOENT;
    int err = add_module_usage(a, b);
    if (err) {
        module_put(b);
        return err;
    }
    return 0;
}

unsigned long module_refcount(struct module *mod)
{
    unsigned long incs = 0, decs = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        decs += per_cpu_ptr(mod->refptr, cpu)->decs;
    // Decrements first: a get and its put between the two sums would
    // otherwise count as one put too many.
    barrier(); // x86 keeps loads in order: only the compiler is held back
    for_each_possible_cpu(cpu)
        incs += per_cpu_ptr(mod->refptr, cpu)->incs;
    return incs - decs;
}

void __module_get(struct module *module)
{
    if (module) {
        preempt_disable();
        this_cpu_ptr(module->refptr)->incs++;
        preempt_enable();
    }
}

// The counts are changed with the processor's interrupts off, so the head
// domain of the interrupt pipeline may take and drop references too.
bool try_module_get(struct module *module)
{
    bool ret = true;
    if (module) {
        unsigned long flags = hard_local_irq_save();
        bool root = __oflux_root_p();
        if (root)
            preempt_disable();
        if (likely(module_is_live(module)))
            this_cpu_ptr(module->refptr)->incs++;
        else
            ret = false;
        if (root)
            preempt_enable_no_resched();
        hard_local_irq_restore(flags);
    }
    return ret;
}
EXPORT_SYMBOL(try_module_get);

void module_put(struct module *module)
{
    if (module) {
        unsigned long flags = hard_local_irq_save();
        bool root = __oflux_root_p();
        if (root)
            preempt_disable();
        barrier(); // x86 keeps stores in order: only the compiler is held back // what the holder did comes before the drop
        this_cpu_ptr(module->refptr)->decs++;
        if (root)
            preempt_enable_no_resched();
        hard_local_irq_restore(flags);
    }
}
EXPORT_SYMBOL(module_put);

} // extern "C"

namespace {

// ------------------------------------------------------------ symbols and relocation

const struct kernel_symbol *resolve_symbol(struct module *mod, const load_info *info, const char *name,
                                           char ownername[])
{
    struct module *owner;
    const unsigned long *crc;
    mutex_lock(&module_mutex);
    const struct kernel_symbol *sym = find_symbol(name, &owner, &crc, true);
    if (sym) {
        if (!check_version(info->sechdrs, info->index.vers, name, mod, crc)) {
            sym = (const struct kernel_symbol *)ERR_PTR(-EINVAL);
        } else {
            int err = ref_module(mod, owner);
            if (err)
                sym = (const struct kernel_symbol *)ERR_PTR(err);
        }
        strlcpy(ownername, module_name(owner), MODULE_NAME_LEN);
    }
    mutex_unlock(&module_mutex);
    return sym;
}

// Waits (at most 30 s) while the exporter is still initialising.
const struct kernel_symbol *resolve_symbol_wait(struct module *mod, const load_info *info, const char *name)
{
    char owner[MODULE_NAME_LEN] = "";
    const struct kernel_symbol *ksym;
    long left = 30 * HZ;
    wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
    for (;;) {
        prepare_to_wait(&module_wq, &wait, (int)TASK_INTERRUPTIBLE);
        ksym = resolve_symbol(mod, info, name, owner);
        if (!IS_ERR(ksym) || PTR_ERR(ksym) != -EBUSY)
            break;
        if (signal_pending(current) || left <= 0) {
            pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, owner);
            break;
        }
        left = schedule_timeout(left);
        if (left <= 0 && !signal_pending(current)) {
            // One more try after the time ran out.
            left = 0;
        }
    }
    finish_wait(&module_wq, &wait);
    return ksym;
}

int simplify_symbols(struct module *mod, const load_info *info)
{
    Elf32_Shdr *symsec = &info->sechdrs[info->index.sym];
    auto *sym = (Elf32_Sym *)symsec->sh_addr;
    unsigned long secbase;
    int ret = 0;
    for (unsigned int i = 1; i < symsec->sh_size / sizeof(Elf32_Sym); i++) {
        const char *name = info->strtab + sym[i].st_name;
        switch (sym[i].st_shndx) {
        case SHN_COMMON:
            if (!strncmp(name, "__gnu_lto", 9))
                break;
            pr_debug("Common symbol: %s\n", name);
            pr_warn("%s: please compile with -fno-common\n", mod->name);
            ret = -ENOEXEC;
            break;
        case SHN_ABS:
            pr_debug("Absolute symbol: 0x%08lx\n", (long)sym[i].st_value);
            break;
        case SHN_UNDEF: {
            const struct kernel_symbol *ksym = resolve_symbol_wait(mod, info, name);
            if (ksym && !IS_ERR(ksym)) {
                sym[i].st_value = ksym->value;
                break;
            }
            if (!ksym && ELF32_ST_BIND(sym[i].st_info) == STB_WEAK)
                break;
            pr_warn("%s: Unknown symbol %s (err %li)\n", mod->name, name, PTR_ERR(ksym));
            ret = ksym ? (int)PTR_ERR(ksym) : -ENOENT;
            break;
        }
        default:
            // A section the image has (setup_sections checked).
            if (sym[i].st_shndx == info->index.pcpu)
                secbase = (unsigned long)mod->percpu;
            else
                secbase = info->sechdrs[sym[i].st_shndx].sh_addr;
            sym[i].st_value += secbase;
            break;
        }
    }
    return ret;
}

int apply_relocations(struct module *mod, const load_info *info)
{
    for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
        unsigned int infosec = info->sechdrs[i].sh_info;
        if (infosec >= info->hdr->e_shnum)
            continue;
        if (!(info->sechdrs[infosec].sh_flags & SHF_ALLOC))
            continue;
        if (info->sechdrs[i].sh_type == SHT_REL) {
            int err = apply_relocate(info->sechdrs, info->strtab, info->index.sym, i, mod);
            if (err < 0)
                return err;
        } else if (info->sechdrs[i].sh_type == SHT_RELA) {
            pr_err("module %s: RELA relocation unsupported\n", mod->name);
            return -ENOEXEC;
        }
    }
    return 0;
}

char elf_type(const Elf32_Sym *sym, const load_info *info)
{
    const Elf32_Shdr *sechdrs = info->sechdrs;
    if (ELF32_ST_BIND(sym->st_info) == STB_WEAK)
        return ELF32_ST_TYPE(sym->st_info) == STT_OBJECT ? 'v' : 'w';
    if (sym->st_shndx == SHN_UNDEF)
        return 'U';
    if (sym->st_shndx == SHN_ABS)
        return 'a';
    if (sym->st_shndx >= SHN_LORESERVE || sym->st_shndx >= info->hdr->e_shnum)
        return '?';
    const Elf32_Shdr *s = &sechdrs[sym->st_shndx];
    if (s->sh_flags & SHF_EXECINSTR)
        return 't';
    if ((s->sh_flags & SHF_ALLOC) && s->sh_type != SHT_NOBITS)
        return (s->sh_flags & SHF_WRITE) ? 'd' : 'r';
    if (s->sh_type == SHT_NOBITS)
        return 'b';
    if (strstarts(info->secstrings + s->sh_name, ".debug"))
        return 'n';
    return '?';
}

void add_kallsyms(struct module *mod, const load_info *info)
{
    Elf32_Shdr *symsec = &info->sechdrs[info->index.sym];
    mod->symtab = (Elf32_Sym *)symsec->sh_addr;
    mod->num_symtab = symsec->sh_size / sizeof(Elf32_Sym);
    mod->strtab = (char *)info->sechdrs[info->index.str].sh_addr;
    for (unsigned int i = 0; i < mod->num_symtab; i++)
        mod->symtab[i].st_info = (unsigned char)elf_type(&mod->symtab[i], info);

    mod->core_symtab = (Elf32_Sym *)((char *)mod->module_core + info->symoffs);
    mod->core_strtab = (char *)mod->module_core + info->stroffs;
    Elf32_Sym *dst = mod->core_symtab;
    char *s = mod->core_strtab;
    unsigned int ndst = 0;
    for (unsigned int i = 0; i < mod->num_symtab; i++) {
        if (i == 0 || is_core_symbol(&mod->symtab[i], info->sechdrs, info->hdr->e_shnum)) {
            dst[ndst] = mod->symtab[i];
            dst[ndst++].st_name = (Elf32_Word)(s - mod->core_strtab);
            s += strlcpy(s, &mod->strtab[mod->symtab[i].st_name], KSYM_NAME_LEN) + 1;
        }
    }
    mod->core_num_syms = ndst;
}

int post_relocation(struct module *mod, const load_info *info)
{
    sort_extable(mod->extable, mod->extable + mod->num_exentries);
    percpu_modcopy(mod, (void *)info->sechdrs[info->index.pcpu].sh_addr, info->sechdrs[info->index.pcpu].sh_size);
    add_kallsyms(mod, info);
    return module_finalize(info->hdr, info->sechdrs, mod);
}

int find_module_sections(struct module *mod, load_info *info)
{
    mod->kp = (struct kernel_param *)section_objs(info, "__param", sizeof(*mod->kp), &mod->num_kp);
    mod->syms = (const struct kernel_symbol *)section_objs(info, "__ksymtab", sizeof(*mod->syms), &mod->num_syms);
    mod->crcs = (const unsigned long *)section_addr(info, "__kcrctab");
    mod->gpl_syms =
        (const struct kernel_symbol *)section_objs(info, "__ksymtab_gpl", sizeof(*mod->gpl_syms), &mod->num_gpl_syms);
    mod->gpl_crcs = (const unsigned long *)section_addr(info, "__kcrctab_gpl");
    mod->gpl_future_syms = (const struct kernel_symbol *)section_objs(
        info, "__ksymtab_gpl_future", sizeof(*mod->gpl_future_syms), &mod->num_gpl_future_syms);
    mod->gpl_future_crcs = (const unsigned long *)section_addr(info, "__kcrctab_gpl_future");
    mod->unused_syms = (const struct kernel_symbol *)section_objs(info, "__ksymtab_unused",
                                                                  sizeof(*mod->unused_syms), &mod->num_unused_syms);
    mod->unused_crcs = (const unsigned long *)section_addr(info, "__kcrctab_unused");
    mod->unused_gpl_syms = (const struct kernel_symbol *)section_objs(
        info, "__ksymtab_unused_gpl", sizeof(*mod->unused_gpl_syms), &mod->num_unused_gpl_syms);
    mod->unused_gpl_crcs = (const unsigned long *)section_addr(info, "__kcrctab_unused_gpl");
    mod->extable = (struct exception_table_entry *)section_objs(info, "__ex_table", sizeof(*mod->extable),
                                                                &mod->num_exentries);
    mod->jump_entries = (struct jump_entry *)section_objs(info, "__jump_table", sizeof(*mod->jump_entries),
                                                          &mod->num_jump_entries);
    // Dynamic debug descriptors are 24 bytes.
    info->debug = section_objs(info, "__verbose", 24, &info->num_debug);
    if (section_addr(info, "__obsparm"))
        pr_warn("%s: Ignoring obsolete parameters\n", mod->name);
    return 0;
}

int check_module_license_and_versions(struct module *mod)
{
    if ((mod->num_syms && !mod->crcs) || (mod->num_gpl_syms && !mod->gpl_crcs) ||
        (mod->num_gpl_future_syms && !mod->gpl_future_crcs) || (mod->num_unused_syms && !mod->unused_crcs) ||
        (mod->num_unused_gpl_syms && !mod->unused_gpl_crcs))
        return try_to_force_load(mod, "no versions for exported symbols");
    return 0;
}

// Every export of the module, refused if it is exported elsewhere already;
// module_mutex held.
int verify_export_symbols(struct module *mod)
{
    const struct {
        const struct kernel_symbol *sym;
        unsigned int num;
    } arr[] = {
        {mod->syms, mod->num_syms},
        {mod->gpl_syms, mod->num_gpl_syms},
        {mod->gpl_future_syms, mod->num_gpl_future_syms},
        {mod->unused_syms, mod->num_unused_syms},
        {mod->unused_gpl_syms, mod->num_unused_gpl_syms},
    };
    for (unsigned int i = 0; i < ARRAY_SIZE(arr); i++) {
        for (const struct kernel_symbol *s = arr[i].sym; s < arr[i].sym + arr[i].num; s++) {
            struct module *owner;
            if (find_symbol(s->name, &owner, nullptr, false)) {
                pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name, s->name, module_name(owner));
                return -ENOEXEC;
            }
        }
    }
    return 0;
}

// ------------------------------------------------------------ memory protection

void set_page_attributes(void *start, void *end, int (*set)(unsigned long start, int num_pages))
{
    unsigned long begin_pfn = PFN_DOWN((unsigned long)start);
    unsigned long end_pfn = PFN_DOWN((unsigned long)end);
    if (end_pfn > begin_pfn)
        set(begin_pfn << PAGE_SHIFT, (int)(end_pfn - begin_pfn));
}

void set_section_ro_nx(void *base, unsigned long text_size, unsigned long ro_size, unsigned long total_size)
{
    // The first page always, a last partial page not.
    if (ro_size > 0)
        set_page_attributes(base, (char *)base + ro_size, set_memory_ro);
    // A first partial data page stays executable, the last page is always
    // covered.
    if (total_size > text_size)
        set_page_attributes((void *)PFN_ALIGN((unsigned long)base + text_size),
                            (void *)PFN_ALIGN((unsigned long)base + total_size), set_memory_nx);
}

void unset_module_core_ro_nx(struct module *mod)
{
    set_page_attributes((char *)mod->module_core + mod->core_text_size, (char *)mod->module_core + mod->core_size,
                        set_memory_x);
    set_page_attributes(mod->module_core, (char *)mod->module_core + mod->core_ro_size, set_memory_rw);
}

void unset_init_ro_nx(void *init, unsigned long text_size, unsigned long ro_size, unsigned long total_size)
{
    set_page_attributes((char *)init + text_size, (char *)init + total_size, set_memory_x);
    set_page_attributes(init, (char *)init + ro_size, set_memory_rw);
}

void unset_module_init_ro_nx(struct module *mod)
{
    if (mod->module_init)
        unset_init_ro_nx(mod->module_init, mod->init_text_size, mod->init_ro_size, mod->init_size);
}

// ------------------------------------------------------------ jump labels, bugs, async

struct jl_link *jl_find(struct module *mod)
{
    struct jl_link *l;
    list_for_each_entry(l, &jl_links, node)
        if (l->jlm.mod == mod)
            return l;
    return nullptr;
}

// Only modules with sites have a table.  The chain is never called with
// module_mutex held, which guards the list of tables.
int jl_notify(struct notifier_block *nb, unsigned long state, void *data)
{
    auto *mod = static_cast<struct module *>(data);
    if (!mod->num_jump_entries)
        return NOTIFY_DONE;
    mutex_lock(&module_mutex);
    struct jl_link *l = jl_find(mod);
    int ret = NOTIFY_DONE;
    if (l) {
        l->jlm.init = mod->module_init;
        l->jlm.init_end = (char *)mod->module_init + mod->init_text_size;
        ret = jump_label_module_notify(nb, state, &l->jlm);
        if (state == MODULE_STATE_GOING) {
            list_del(&l->node);
            kfree(l);
        }
    }
    mutex_unlock(&module_mutex);
    return ret;
}

struct notifier_block jl_module_nb = {jl_notify, nullptr, 1};

} // namespace

extern "C" void module_jump_label_apply_nops(struct module *mod)
{
    if (!mod->num_jump_entries)
        return;
    auto *l = static_cast<struct jl_link *>(kzalloc(sizeof(struct jl_link), GFP_KERNEL_CTX));
    if (!l)
        return; // the sites keep their 5-byte no-op from the compiler
    l->jlm.mod = mod;
    l->jlm.entries = mod->jump_entries;
    l->jlm.num_entries = mod->num_jump_entries;
    l->jlm.core = mod->module_core;
    l->jlm.core_end = (char *)mod->module_core + mod->core_size;
    l->jlm.init = mod->module_init;
    l->jlm.init_end = (char *)mod->module_init + mod->init_text_size;
    jump_label_apply_nops(&l->jlm);
    mutex_lock(&module_mutex);
    list_add(&l->node, &jl_links);
    mutex_unlock(&module_mutex);
}

namespace {

void jl_forget(struct module *mod)
{
    mutex_lock(&module_mutex);
    struct jl_link *l = jl_find(mod);
    if (l) {
        list_del(&l->node);
        kfree(l);
    }
    mutex_unlock(&module_mutex);
}

int __init jl_module_init(void) { return blocking_notifier_chain_register(&module_notify_list, &jl_module_nb); }
early_initcall(jl_module_init);

// A failure costs the module its debug messages, not its load.
void dynamic_debug_setup(struct module *mod, void *debug, unsigned int num)
{
    if (num && ddebug_add_module(static_cast<struct _ddebug *>(debug), num, mod->name))
        pr_err("dynamic debug error adding module: %s\n", mod->name);
}

} // namespace

extern "C" {
int register_module_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&module_notify_list, nb);
}

int unregister_module_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_unregister(&module_notify_list, nb);
}
} // extern "C"

namespace {

// ------------------------------------------------------------ taint letters and flags

// The module's taint letters: O, F, C.
size_t module_flags_taint(struct module *mod, char *buf)
{
    size_t l = 0;
    if (mod->taints & (1U << TAINT_OOT_MODULE))
        buf[l++] = 'O';
    if (mod->taints & (1U << TAINT_FORCED_MODULE))
        buf[l++] = 'F';
    if (mod->taints & (1U << TAINT_CRAP))
        buf[l++] = 'C';
    return l;
}

char *module_flags(struct module *mod, char *buf)
{
    size_t bx = 0;
    BUG_ON(mod->state == MODULE_STATE_UNFORMED);
    if (mod->taints || mod->state == MODULE_STATE_GOING || mod->state == MODULE_STATE_COMING) {
        buf[bx++] = '(';
        bx += module_flags_taint(mod, buf + bx);
        if (mod->state == MODULE_STATE_GOING)
            buf[bx++] = '-';
        if (mod->state == MODULE_STATE_COMING)
            buf[bx++] = '+';
        buf[bx++] = ')';
    }
    buf[bx] = '\0';
    return buf;
}

// ------------------------------------------------------------ /sys/module/NAME

#define MODINFO_ATTR(field)                                                                            \
    void setup_modinfo_##field(struct module *mod, const char *s)                                     \
    {                                                                                                  \
        mod->field = kstrdup(s, GFP_KERNEL_CTX);                                                       \
    }                                                                                                  \
    ssize_t show_modinfo_##field(struct module_attribute *, struct module_kobject *mk, char *buffer)  \
    {                                                                                                  \
        return scnprintf(buffer, PAGE_SIZE, "%s\n", mk->mod->field);                                   \
    }                                                                                                  \
    int modinfo_##field##_exists(struct module *mod) { return mod->field != nullptr; }               \
    void free_modinfo_##field(struct module *mod)                                                      \
    {                                                                                                  \
        kfree(mod->field);                                                                             \
        mod->field = nullptr;                                                                          \
    }                                                                                                  \
    struct module_attribute modinfo_##field = {{#field, 0444},           show_modinfo_##field, nullptr, \
                                               setup_modinfo_##field,    modinfo_##field##_exists,     \
                                               free_modinfo_##field};

MODINFO_ATTR(version)
MODINFO_ATTR(srcversion)

ssize_t show_initstate(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
    const char *state = "unknown";
    switch (mk->mod->state) {
    case MODULE_STATE_LIVE: state = "live"; break;
    case MODULE_STATE_COMING: state = "coming"; break;
    case MODULE_STATE_GOING: state = "going"; break;
    default: BUG();
    }
    return sprintf(buffer, "%s\n", state);
}

ssize_t show_coresize(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
    return sprintf(buffer, "%u\n", mk->mod->core_size);
}

ssize_t show_initsize(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
    return sprintf(buffer, "%u\n", mk->mod->init_size);
}

ssize_t show_taint(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
    size_t l = module_flags_taint(mk->mod, buffer);
    buffer[l++] = '\n';
    return (ssize_t)l;
}

ssize_t show_refcnt(struct module_attribute *, struct module_kobject *mk, char *buffer)
{
    return sprintf(buffer, "%lu\n", module_refcount(mk->mod));
}

struct module_attribute modinfo_uevent = {{"uevent", 0200}, nullptr, module_store_uevent, nullptr, nullptr, nullptr};
struct module_attribute modinfo_initstate = {{"initstate", 0444}, show_initstate, nullptr, nullptr, nullptr, nullptr};
struct module_attribute modinfo_coresize = {{"coresize", 0444}, show_coresize, nullptr, nullptr, nullptr, nullptr};
struct module_attribute modinfo_initsize = {{"initsize", 0444}, show_initsize, nullptr, nullptr, nullptr, nullptr};
struct module_attribute modinfo_taint = {{"taint", 0444}, show_taint, nullptr, nullptr, nullptr, nullptr};
struct module_attribute modinfo_refcnt = {{"refcnt", 0444}, show_refcnt, nullptr, nullptr, nullptr, nullptr};

struct module_attribute *const modinfo_attrs[] = {
    &modinfo_uevent,   &modinfo_version,  &modinfo_srcversion, &modinfo_initstate,
    &modinfo_coresize, &modinfo_initsize, &modinfo_taint,      &modinfo_refcnt,
};

void setup_modinfo(struct module *mod, load_info *info)
{
    for (struct module_attribute *attr : modinfo_attrs)
        if (attr->setup)
            attr->setup(mod, get_modinfo(info, attr->attr.name));
}

void free_modinfo(struct module *mod)
{
    for (struct module_attribute *attr : modinfo_attrs)
        if (attr->free)
            attr->free(mod);
}

void module_remove_modinfo_attrs(struct module *mod)
{
    if (!mod->modinfo_attrs)
        return;
    for (struct module_attribute *attr = mod->modinfo_attrs; attr->attr.name; attr++) {
        sysfs_remove_file(&mod->mkobj.kobj, &attr->attr);
        if (attr->free)
            attr->free(mod);
    }
    kfree(mod->modinfo_attrs);
    mod->modinfo_attrs = nullptr;
}

int module_add_modinfo_attrs(struct module *mod)
{
    mod->modinfo_attrs = static_cast<struct module_attribute *>(
        kzalloc((ARRAY_SIZE(modinfo_attrs) + 1) * sizeof(struct module_attribute), GFP_KERNEL_CTX));
    if (!mod->modinfo_attrs)
        return -ENOMEM;
    struct module_attribute *temp = mod->modinfo_attrs;
    for (struct module_attribute *attr : modinfo_attrs) {
        if (attr->test && !attr->test(mod))
            continue;
        *temp = *attr;
        int err = sysfs_create_file(&mod->mkobj.kobj, &temp->attr);
        if (err) {
            // The failed one is not in the list that removal walks.
            temp->attr.name = nullptr;
            module_remove_modinfo_attrs(mod);
            return err;
        }
        ++temp;
    }
    return 0;
}

ssize_t module_sect_show(struct module_attribute *mattr, struct module_kobject *, char *buf)
{
    auto *sattr = container_of(mattr, struct module_sect_attr, mattr);
    return sprintf(buf, "0x%pK\n", (void *)sattr->address);
}

void free_sect_attrs(struct module_sect_attrs *sect_attrs)
{
    for (unsigned int i = 0; i < sect_attrs->nsections; i++)
        kfree(sect_attrs->attrs[i].name);
    kfree(sect_attrs->grp.attrs);
    kfree(sect_attrs);
}

bool sect_empty(const Elf32_Shdr *s) { return !(s->sh_flags & SHF_ALLOC) || s->sh_size == 0; }

void add_sect_attrs(struct module *mod, const load_info *info)
{
    unsigned int nloaded = 0;
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
        if (!sect_empty(&info->sechdrs[i]))
            nloaded++;
    auto *sect_attrs = static_cast<struct module_sect_attrs *>(
        kzalloc(sizeof(struct module_sect_attrs) + nloaded * sizeof(struct module_sect_attr), GFP_KERNEL_CTX));
    auto **gattr = static_cast<struct attribute **>(kzalloc((nloaded + 1) * sizeof(struct attribute *), GFP_KERNEL_CTX));
    if (!sect_attrs || !gattr) {
        kfree(sect_attrs);
        kfree(gattr);
        return;
    }
    sect_attrs->grp.name = "sections";
    sect_attrs->grp.attrs = gattr;
    struct module_sect_attr *sattr = sect_attrs->attrs;
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
        const Elf32_Shdr *sec = &info->sechdrs[i];
        if (sect_empty(sec))
            continue;
        sattr->address = sec->sh_addr;
        sattr->name = kstrdup(info->secstrings + sec->sh_name, GFP_KERNEL_CTX);
        if (!sattr->name) {
            free_sect_attrs(sect_attrs);
            return;
        }
        sect_attrs->nsections++;
        sattr->mattr.show = module_sect_show;
        sattr->mattr.attr.name = sattr->name;
        sattr->mattr.attr.mode = 0444;
        *gattr++ = &(sattr++)->mattr.attr;
    }
    *gattr = nullptr;
    if (sysfs_create_group(&mod->mkobj.kobj, &sect_attrs->grp)) {
        free_sect_attrs(sect_attrs);
        return;
    }
    mod->sect_attrs = sect_attrs;
}

void remove_sect_attrs(struct module *mod)
{
    if (mod->sect_attrs) {
        sysfs_remove_group(&mod->mkobj.kobj, &mod->sect_attrs->grp);
        free_sect_attrs(mod->sect_attrs);
        mod->sect_attrs = nullptr;
    }
}

ssize_t module_notes_read(struct file *, struct kobject *, struct bin_attribute *bin_attr, char *buf, loff_t pos,
                          size_t count)
{
    // The file's size bounds pos and count already.
    memcpy(buf, (char *)bin_attr->priv + pos, count);
    return (ssize_t)count;
}

void free_notes_attrs(struct module_notes_attrs *notes_attrs, unsigned int i)
{
    if (notes_attrs->dir) {
        while (i-- > 0)
            sysfs_remove_bin_file(notes_attrs->dir, &notes_attrs->attrs[i]);
        kobject_put(notes_attrs->dir);
    }
    kfree(notes_attrs);
}

void add_notes_attrs(struct module *mod, const load_info *info)
{
    unsigned int notes = 0;
    for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
        if (!sect_empty(&info->sechdrs[i]) && info->sechdrs[i].sh_type == SHT_NOTE)
            ++notes;
    if (notes == 0)
        return;
    auto *notes_attrs = static_cast<struct module_notes_attrs *>(
        kzalloc(sizeof(struct module_notes_attrs) + notes * sizeof(struct bin_attribute), GFP_KERNEL_CTX));
    if (!notes_attrs)
        return;
    notes_attrs->notes = notes;
    struct bin_attribute *nattr = notes_attrs->attrs;
    for (unsigned int loaded = 0, i = 0; i < info->hdr->e_shnum; i++) {
        const Elf32_Shdr *sec = &info->sechdrs[i];
        if (sect_empty(sec) || sec->sh_type != SHT_NOTE)
            continue;
        nattr->attr.name = mod->sect_attrs ? mod->sect_attrs->attrs[loaded].name : info->secstrings + sec->sh_name;
        nattr->attr.mode = 0444;
        nattr->size = sec->sh_size;
        nattr->priv = (void *)sec->sh_addr;
        nattr->read = module_notes_read;
        ++nattr;
        ++loaded;
    }
    notes_attrs->dir = kobject_create_and_add("notes", &mod->mkobj.kobj);
    if (!notes_attrs->dir) {
        free_notes_attrs(notes_attrs, 0);
        return;
    }
    for (unsigned int i = 0; i < notes; ++i)
        if (sysfs_create_bin_file(notes_attrs->dir, &notes_attrs->attrs[i])) {
            free_notes_attrs(notes_attrs, i);
            return;
        }
    mod->notes_attrs = notes_attrs;
}

void remove_notes_attrs(struct module *mod)
{
    if (mod->notes_attrs) {
        free_notes_attrs(mod->notes_attrs, mod->notes_attrs->notes);
        mod->notes_attrs = nullptr;
    }
}

void add_usage_links(struct module *mod)
{
    struct module_use *use;
    mutex_lock(&module_mutex);
    list_for_each_entry(use, &mod->target_list, target_list)
        (void)sysfs_create_link(use->target->holders_dir, &mod->mkobj.kobj, mod->name);
    mutex_unlock(&module_mutex);
}

void del_usage_links(struct module *mod)
{
    struct module_use *use;
    mutex_lock(&module_mutex);
    list_for_each_entry(use, &mod->target_list, target_list)
        sysfs_remove_link(use->target->holders_dir, mod->name);
    mutex_unlock(&module_mutex);
}

// Drops the directory and waits until its release has run: the
// descriptor lives in the module's own memory.
void mod_kobject_put(struct module *mod)
{
    struct completion c;
    init_completion(&c);
    mod->mkobj.kobj_completion = &c;
    kobject_put(&mod->mkobj.kobj);
    wait_for_completion(&c);
}

int mod_sysfs_init(struct module *mod)
{
    if (!module_sysfs_initialized) {
        pr_err("%s: module sysfs not initialized\n", mod->name);
        return -EINVAL;
    }
    struct kobject *kobj = kset_find_obj(module_kset, mod->name);
    if (kobj) {
        pr_err("%s: module is already loaded\n", mod->name);
        kobject_put(kobj);
        return -EINVAL;
    }
    mod->mkobj.mod = mod;
    memset(&mod->mkobj.kobj, 0, sizeof(mod->mkobj.kobj));
    mod->mkobj.kobj.kset = module_kset;
    int err = kobject_init_and_add(&mod->mkobj.kobj, &module_ktype, nullptr, "%s", mod->name);
    if (err)
        mod_kobject_put(mod);
    // The "add" event waits until the directory is complete.
    return err;
}

int mod_sysfs_setup(struct module *mod, const load_info *info, struct kernel_param *kparam,
                    unsigned int num_params)
{
    int err = mod_sysfs_init(mod);
    if (err)
        return err;
    mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
    if (!mod->holders_dir) {
        err = -ENOMEM;
        goto out_unreg;
    }
    err = module_param_sysfs_setup(mod, kparam, num_params);
    if (err)
        goto out_unreg_holders;
    err = module_add_modinfo_attrs(mod);
    if (err)
        goto out_unreg_param;
    add_usage_links(mod);
    add_sect_attrs(mod, info);
    add_notes_attrs(mod, info);
    kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
    return 0;

out_unreg_param:
    module_param_sysfs_remove(mod);
out_unreg_holders:
    kobject_put(mod->holders_dir);
out_unreg:
    mod_kobject_put(mod);
    return err;
}

void mod_sysfs_teardown(struct module *mod)
{
    del_usage_links(mod);
    module_remove_modinfo_attrs(mod);
    module_param_sysfs_remove(mod);
    kobject_put(mod->mkobj.drivers_dir);
    kobject_put(mod->holders_dir);
    remove_notes_attrs(mod);
    remove_sect_attrs(mod);
    mod_kobject_put(mod);
}

// ------------------------------------------------------------ the module list

struct module *find_module_all(const char *name, size_t len, bool even_unformed)
{
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list) {
        if (!even_unformed && mod->state == MODULE_STATE_UNFORMED)
            continue;
        if (strlen(mod->name) == len && !memcmp(mod->name, name, len))
            return mod;
    }
    return nullptr;
}

bool finished_loading(const char *name)
{
    mutex_lock(&module_mutex);
    struct module *mod = find_module_all(name, strlen(name), true);
    bool ret = !mod || mod->state == MODULE_STATE_LIVE || mod->state == MODULE_STATE_GOING;
    mutex_unlock(&module_mutex);
    return ret;
}

int __unlink_module(void *_mod)
{
    auto *mod = static_cast<struct module *>(_mod);
    list_del(&mod->list);
    module_bug_cleanup(mod);
    return 0;
}

void free_module(struct module *mod)
{
    mod_sysfs_teardown(mod);

    // Nobody may find it any more while it goes.
    mutex_lock(&module_mutex);
    mod->state = MODULE_STATE_UNFORMED;
    mutex_unlock(&module_mutex);

    ddebug_remove_module(mod->name);
    module_arch_cleanup(mod);
    jl_forget(mod);
    module_unload_free(mod);
    destroy_params(mod->kp, mod->num_kp);

    // Lock-free readers never see a half-removed entry.
    mutex_lock(&module_mutex);
    stop_machine(__unlink_module, mod, nullptr);
    mutex_unlock(&module_mutex);
    synchronize_sched();

    unset_module_init_ro_nx(mod);
    module_free(mod, mod->module_init);
    kfree(mod->args);
    percpu_modfree(mod);
    unset_module_core_ro_nx(mod);
    // The descriptor itself is in here.
    module_free(mod, mod->module_core);
}

// ------------------------------------------------------------ loading

int may_init_module()
{
    if (!capable(CAP_SYS_MODULE) || modules_disabled)
        return -EPERM;
    return 0;
}

// Drops the exception entries that point into init code (after init).
void trim_init_extable(struct module *m)
{
    while (m->num_exentries && within(ex_insn_addr(&m->extable[0]), m->module_init, m->init_size)) {
        m->extable++;
        m->num_exentries--;
    }
    while (m->num_exentries &&
           within(ex_insn_addr(&m->extable[m->num_exentries - 1]), m->module_init, m->init_size))
        m->num_exentries--;
}

int do_init_module(struct module *mod)
{
    int ret = 0;
    current->flags &= ~PF_USED_ASYNC;
    if (mod->init != nullptr)
        ret = do_one_initcall(mod->init);
    if (ret < 0) {
        mod->state = MODULE_STATE_GOING;
        synchronize_sched();
        module_put(mod);
        blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
        free_module(mod);
        wake_up_all(&module_wq);
        return ret;
    }
    if (ret > 0) {
        pr_warn("%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
                "%s: loading module anyway...\n",
                __func__, mod->name, ret, __func__);
        dump_stack();
    }

    mod->state = MODULE_STATE_LIVE;
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_LIVE, mod);
    if (current->flags & PF_USED_ASYNC)
        async_synchronize_full();

    mutex_lock(&module_mutex);
    module_put(mod);
    trim_init_extable(mod);
    // The core subset from now on; readers see one table or the other.
    mod->num_symtab = mod->core_num_syms;
    barrier(); // x86 keeps stores in order: only the compiler is held back
    mod->symtab = mod->core_symtab;
    mod->strtab = mod->core_strtab;
    void *init = mod->module_init;
    unsigned long text = mod->init_text_size, ro = mod->init_ro_size, total = mod->init_size;
    mod->module_init = nullptr;
    mod->init_size = 0;
    mod->init_ro_size = 0;
    mod->init_text_size = 0;
    mutex_unlock(&module_mutex);
    // Address lookups that found the init part have finished.
    synchronize_sched();
    if (init) {
        unset_init_ro_nx(init, text, ro, total);
        module_free(mod, init);
    }
    wake_up_all(&module_wq);
    return 0;
}

int unknown_module_param_cb(char *param, char *val, const char *modname)
{
    if (ddebug_dyndbg_module_param_cb(param, val, modname) == 0)
        return 0;
    pr_warn("%s: unknown parameter '%s' ignored\n", modname, param);
    return 0;
}

// Reserves the name: waits while a module of that name is still being
// loaded, refuses one that is there.
int add_unformed_module(struct module *mod)
{
    mod->state = MODULE_STATE_UNFORMED;
    for (;;) {
        mutex_lock(&module_mutex);
        struct module *old = find_module_all(mod->name, strlen(mod->name), true);
        if (!old) {
            list_add_rcu(&mod->list, &modules);
            mutex_unlock(&module_mutex);
            return 0;
        }
        if (old->state != MODULE_STATE_COMING && old->state != MODULE_STATE_UNFORMED) {
            mutex_unlock(&module_mutex);
            return -EEXIST;
        }
        mutex_unlock(&module_mutex);
        wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
        int err = 0;
        for (;;) {
            prepare_to_wait(&module_wq, &wait, (int)TASK_INTERRUPTIBLE);
            if (finished_loading(mod->name))
                break;
            if (signal_pending(current)) {
                err = -ERESTARTSYS;
                break;
            }
            schedule();
        }
        finish_wait(&module_wq, &wait);
        if (err)
            return err;
    }
}

int complete_formation(struct module *mod, load_info *info)
{
    mutex_lock(&module_mutex);
    int err = verify_export_symbols(mod);
    if (err < 0) {
        mutex_unlock(&module_mutex);
        return err;
    }
    module_bug_finalize(info->hdr, info->sechdrs, mod);
    set_section_ro_nx(mod->module_core, mod->core_text_size, mod->core_ro_size, mod->core_size);
    if (mod->module_init)
        set_section_ro_nx(mod->module_init, mod->init_text_size, mod->init_ro_size, mod->init_size);
    mod->state = MODULE_STATE_COMING;
    mutex_unlock(&module_mutex);
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, mod);
    return 0;
}

int load_module(load_info *info, const char __user *uargs, int flags)
{
    int err = elf_header_check(info);
    if (err)
        goto free_copy_out;
    {
        struct module *mod = layout_and_allocate(info, flags);
        if (IS_ERR(mod)) {
            err = (int)PTR_ERR(mod);
            goto free_copy_out;
        }

        err = add_unformed_module(mod);
        if (err)
            goto free_module_mem;

        err = percpu_modalloc(mod, info);
        if (err)
            goto unlink_mod;

        err = module_unload_init(mod);
        if (err)
            goto unlink_mod;

        find_module_sections(mod, info);
        err = check_module_license_and_versions(mod);
        if (err)
            goto free_unload;
        setup_modinfo(mod, info);

        err = simplify_symbols(mod, info);
        if (err < 0)
            goto free_modinfo;
        err = apply_relocations(mod, info);
        if (err < 0)
            goto free_modinfo;
        err = post_relocation(mod, info);
        if (err < 0)
            goto free_modinfo;

        mod->args = strndup_user(uargs, ~0UL >> 1);
        if (IS_ERR(mod->args)) {
            err = (int)PTR_ERR(mod->args);
            mod->args = nullptr;
            goto free_arch_cleanup;
        }

        dynamic_debug_setup(mod, info->debug, info->num_debug);

        err = complete_formation(mod, info);
        if (err)
            goto ddebug_cleanup;

        {
            char *after_dashes = parse_args(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767,
                                            unknown_module_param_cb);
            if (IS_ERR(after_dashes)) {
                err = (int)PTR_ERR(after_dashes);
                goto coming_cleanup;
            } else if (after_dashes) {
                pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, after_dashes);
            }
        }

        err = mod_sysfs_setup(mod, info, mod->kp, mod->num_kp);
        if (err < 0)
            goto coming_cleanup;

        vfree(info->hdr);
        return do_init_module(mod);

    coming_cleanup:
        // Whoever registered the module at COMING lets it go again.
        mod->state = MODULE_STATE_GOING;
        blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
        mutex_lock(&module_mutex);
        module_bug_cleanup(mod);
        mutex_unlock(&module_mutex);
        unset_module_init_ro_nx(mod);
        unset_module_core_ro_nx(mod);
    ddebug_cleanup:
        ddebug_remove_module(mod->name);
        synchronize_sched();
        kfree(mod->args);
    free_arch_cleanup:
        module_arch_cleanup(mod);
        jl_forget(mod);
    free_modinfo:
        free_modinfo(mod);
    free_unload:
        module_unload_free(mod);
    unlink_mod:
        mutex_lock(&module_mutex);
        list_del_rcu(&mod->list);
        wake_up_all(&module_wq);
        mutex_unlock(&module_mutex);
        // Lookups that walked past the entry are done with it.
        synchronize_sched();
        percpu_modfree(mod);
    free_module_mem:
        module_free(mod, mod->module_init);
        module_free(mod, mod->module_core);
    }
free_copy_out:
    vfree(info->hdr);
    return err;
}

int copy_module_from_user(const void __user *umod, unsigned long len, load_info *info)
{
    info->len = len;
    if (info->len < sizeof(*(info->hdr)))
        return -ENOEXEC;
    int err = security_kernel_module_from_file(nullptr);
    if (err)
        return err;
    info->hdr = (Elf32_Ehdr *)vmalloc(info->len);
    if (!info->hdr)
        return -ENOMEM;
    if (copy_from_user(info->hdr, umod, info->len) != 0) {
        vfree(info->hdr);
        return -EFAULT;
    }
    return 0;
}

int copy_module_from_fd(int fd, load_info *info)
{
    struct fd f = fdget((unsigned int)fd);
    if (!f.file)
        return -ENOEXEC;
    int err = security_kernel_module_from_file(f.file);
    if (err)
        goto out;
    {
        struct kstat stat;
        err = vfs_getattr(&f.file->f_path, &stat);
        if (err)
            goto out;
        if (stat.size > 2147483647) {
            err = -EFBIG;
            goto out;
        }
        if (stat.size == 0) {
            err = -EINVAL;
            goto out;
        }
        info->hdr = (Elf32_Ehdr *)vmalloc((unsigned long)stat.size);
        if (!info->hdr) {
            err = -ENOMEM;
            goto out;
        }
        loff_t pos = 0;
        while (pos < stat.size) {
            long bytes = kernel_read(f.file, pos, (char *)info->hdr + pos, (unsigned long)(stat.size - pos));
            if (bytes < 0) {
                vfree(info->hdr);
                err = (int)bytes;
                goto out;
            }
            if (bytes == 0)
                break;
            pos += bytes;
        }
        info->len = (unsigned long)pos;
    }
out:
    fdput(f);
    return err;
}

// The reference count, read under stop_machine: no CPU changes it then.
struct stopref {
    struct module *mod;
    int flags;
    int *forced;
};

int try_stop_module_cb(void *_sref)
{
    auto *sref = static_cast<struct stopref *>(_sref);
    if (module_refcount(sref->mod) != 0) {
        if (!(*sref->forced = (sref->flags & MODULE_FLAG_FORCE) != 0))
            return -EWOULDBLOCK;
        add_taint(TAINT_FORCED_RMMOD, LOCKDEP_NOW_UNRELIABLE);
    }
    sref->mod->state = MODULE_STATE_GOING;
    return 0;
}

} // namespace

extern "C" {

long sys_init_module(void __user *umod, unsigned long len, const char __user *uargs)
{
    load_info info = {};
    int err = may_init_module();
    if (err)
        return err;
    pr_debug("init_module: umod=%p, len=%lu, uargs=%p\n", umod, len, uargs);
    err = copy_module_from_user(umod, len, &info);
    if (err)
        return err;
    return load_module(&info, uargs, 0);
}

long sys_finit_module(int fd, const char __user *uargs, int flags)
{
    load_info info = {};
    int err = may_init_module();
    if (err)
        return err;
    pr_debug("finit_module: fd=%d, uargs=%p, flags=%i\n", fd, uargs, flags);
    if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC))
        return -EINVAL;
    err = copy_module_from_fd(fd, &info);
    if (err)
        return err;
    return load_module(&info, uargs, flags);
}

long sys_delete_module(const char __user *name_user, unsigned int flags)
{
    char name[MODULE_NAME_LEN];
    int ret, forced = 0;
    if (!capable(CAP_SYS_MODULE) || modules_disabled)
        return -EPERM;
    if (strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1) < 0)
        return -EFAULT;
    name[MODULE_NAME_LEN - 1] = '\0';
    if (mutex_lock_interruptible(&module_mutex) != 0)
        return -EINTR;
    struct module *mod = find_module(name);
    if (!mod) {
        ret = -ENOENT;
        goto out;
    }
    if (!list_empty(&mod->source_list)) {
        ret = -EWOULDBLOCK;
        goto out;
    }
    if (mod->state != MODULE_STATE_LIVE) {
        pr_debug("%s already dying\n", mod->name);
        ret = -EBUSY;
        goto out;
    }
    if (mod->init && !mod->exit) {
        forced = (flags & MODULE_FLAG_FORCE) != 0;
        if (!forced) {
            ret = -EBUSY;
            goto out;
        }
        add_taint(TAINT_FORCED_RMMOD, LOCKDEP_NOW_UNRELIABLE);
    }
    {
        struct stopref sref = {mod, (int)flags, &forced};
        ret = stop_machine(try_stop_module_cb, &sref, nullptr);
    }
    if (ret != 0)
        goto out;
    mutex_unlock(&module_mutex);
    if (mod->exit != nullptr)
        mod->exit();
    blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
    async_synchronize_full();
    strlcpy(last_unloaded_module, mod->name, sizeof(last_unloaded_module));
    free_module(mod);
    return 0;
out:
    mutex_unlock(&module_mutex);
    return ret;
}

// ------------------------------------------------------------ lookups

struct module *find_module(const char *name) { return find_module_all(name, strlen(name), false); }

struct module *__module_address(unsigned long addr)
{
    if (addr < module_addr_min || addr > module_addr_max)
        return nullptr;
    struct module *mod;
    list_for_each_entry_rcu(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        if (within(addr, mod->module_init, mod->init_size) || within(addr, mod->module_core, mod->core_size))
            return mod;
    }
    return nullptr;
}

struct module *__module_text_address(unsigned long addr)
{
    struct module *mod = __module_address(addr);
    if (mod) {
        if (!within(addr, mod->module_init, mod->init_text_size) &&
            !within(addr, mod->module_core, mod->core_text_size))
            mod = nullptr;
    }
    return mod;
}

bool is_module_address(unsigned long addr)
{
    preempt_disable();
    bool ret = __module_address(addr) != nullptr;
    preempt_enable();
    return ret;
}

bool is_module_text_address(unsigned long addr)
{
    preempt_disable();
    bool ret = __module_text_address(addr) != nullptr;
    preempt_enable();
    return ret;
}

bool is_module_percpu_address(unsigned long addr)
{
    struct module *mod;
    unsigned int cpu;
    preempt_disable();
    list_for_each_entry_rcu(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED || !mod->percpu_size)
            continue;
        for_each_possible_cpu(cpu) {
            void *start = per_cpu_ptr((char *)mod->percpu, cpu);
            if ((void *)addr >= start && (void *)addr < (char *)start + mod->percpu_size) {
                preempt_enable();
                return true;
            }
        }
    }
    preempt_enable();
    return false;
}

const struct exception_table_entry *search_module_extables(unsigned long addr)
{
    const struct exception_table_entry *e = nullptr;
    struct module *mod;
    preempt_disable();
    list_for_each_entry_rcu(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED || mod->num_exentries == 0)
            continue;
        e = search_extable(mod->extable, mod->extable + mod->num_exentries - 1, addr);
        if (e)
            break;
    }
    preempt_enable();
    return e;
}

void print_modules(void)
{
    struct module *mod;
    char buf[8];
    printk(KERN_DEFAULT "Modules linked in:");
    preempt_disable();
    list_for_each_entry_rcu(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        pr_cont(" %s%s", mod->name, module_flags(mod, buf));
    }
    preempt_enable();
    if (last_unloaded_module[0])
        pr_cont(" [last unloaded: %s]", last_unloaded_module);
    pr_cont("\n");
}

// The value of an export with a reference on its owner, or 0 while the
// owner is still initialising or going away.
void *__symbol_get(const char *symbol)
{
    struct module *owner;
    preempt_disable();
    const struct kernel_symbol *sym = find_symbol(symbol, &owner, nullptr, true);
    if (sym && owner) {
        BUG_ON(owner->state == MODULE_STATE_UNFORMED);
        if (owner->state == MODULE_STATE_COMING || !try_module_get(owner))
            sym = nullptr;
    }
    preempt_enable();
    return sym ? (void *)sym->value : nullptr;
}

void __symbol_put(const char *symbol)
{
    struct module *owner;
    preempt_disable();
    if (!find_symbol(symbol, &owner, nullptr, false))
        BUG();
    module_put(owner);
    preempt_enable();
}

void symbol_put_addr(void *addr)
{
    if (core_kernel_text((unsigned long)addr))
        return;
    preempt_disable();
    struct module *modaddr = __module_text_address((unsigned long)addr);
    BUG_ON(!modaddr);
    module_put(modaddr);
    preempt_enable();
}

// Code patching (alternatives, jump labels) writes the text of every
// formed module between these two.
void set_all_modules_text_rw(void)
{
    struct module *mod;
    mutex_lock(&module_mutex);
    list_for_each_entry_rcu(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        if (mod->module_core && mod->core_text_size)
            set_page_attributes(mod->module_core, (char *)mod->module_core + mod->core_text_size, set_memory_rw);
        if (mod->module_init && mod->init_text_size)
            set_page_attributes(mod->module_init, (char *)mod->module_init + mod->init_text_size, set_memory_rw);
    }
    mutex_unlock(&module_mutex);
}

void set_all_modules_text_ro(void)
{
    struct module *mod;
    mutex_lock(&module_mutex);
    list_for_each_entry_rcu(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        if (mod->module_core && mod->core_text_size)
            set_page_attributes(mod->module_core, (char *)mod->module_core + mod->core_text_size, set_memory_ro);
        if (mod->module_init && mod->init_text_size)
            set_page_attributes(mod->module_init, (char *)mod->module_init + mod->init_text_size, set_memory_ro);
    }
    mutex_unlock(&module_mutex);
}

// Its CRC is computed from its parameter types, spelled out in full: a
// module built against other layouts of these records is refused.
void module_layout(struct module *, struct modversion_info *, struct kernel_param *, struct kernel_symbol *,
                   struct exception_table_entry *, struct bug_entry *, struct jump_entry *)
{
}
EXPORT_SYMBOL(module_layout);

} // extern "C"

// ------------------------------------------------------------ /proc/modules

namespace {

void *m_start(struct seq_file *, loff_t *pos)
{
    mutex_lock(&module_mutex);
    return seq_list_start(&modules, *pos);
}

void *m_next(struct seq_file *, void *p, loff_t *pos) { return seq_list_next(p, &modules, pos); }

void m_stop(struct seq_file *, void *) { mutex_unlock(&module_mutex); }

void print_unload_info(struct seq_file *m, struct module *mod)
{
    struct module_use *use;
    int printed_something = 0;
    seq_printf(m, " %lu ", module_refcount(mod));
    list_for_each_entry(use, &mod->source_list, source_list) {
        printed_something = 1;
        seq_printf(m, "%s,", use->source->name);
    }
    if (mod->init != nullptr && mod->exit == nullptr) {
        printed_something = 1;
        seq_puts(m, "[permanent],");
    }
    if (!printed_something)
        seq_puts(m, "-");
}

int m_show(struct seq_file *m, void *p)
{
    struct module *mod = list_entry(p, struct module, list);
    char buf[8];
    if (mod->state == MODULE_STATE_UNFORMED)
        return 0;
    seq_printf(m, "%s %u", mod->name, mod->init_size + mod->core_size);
    print_unload_info(m, mod);
    seq_printf(m, " %s", mod->state == MODULE_STATE_GOING ? "Unloading"
                        : mod->state == MODULE_STATE_COMING ? "Loading"
                                                            : "Live");
    seq_printf(m, " 0x%pK", mod->module_core);
    if (mod->taints)
        seq_printf(m, " %s", module_flags(mod, buf));
    seq_puts(m, "\n");
    return 0;
}

const struct seq_operations modules_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

int modules_open(struct inode *, struct file *file) { return seq_open(file, &modules_op); }

const struct file_operations proc_modules_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = modules_open,
    .release = seq_release,
};

int __init proc_modules_init(void)
{
    proc_create("modules", 0, nullptr, &proc_modules_operations);
    return 0;
}
device_initcall(proc_modules_init);

// ------------------------------------------------------------ symbols of loaded modules

bool is_arm_mapping_symbol(const char *str)
{
    return str[0] == '$' && strchr("atd", str[1]) && (str[2] == '\0' || str[2] == '.');
}

const char *get_ksymbol(struct module *mod, unsigned long addr, unsigned long *size, unsigned long *offset)
{
    unsigned int i, best = 0;
    unsigned long nextval;
    // The end of the text part the address is in bounds the last symbol.
    if (within(addr, mod->module_init, mod->init_size))
        nextval = (unsigned long)mod->module_init + mod->init_text_size;
    else
        nextval = (unsigned long)mod->module_core + mod->core_text_size;
    unsigned int num = mod->num_symtab;
    barrier(); // x86 keeps loads in order: only the compiler is held back
    Elf32_Sym *symtab = mod->symtab;
    char *strtab = mod->strtab;
    for (i = 1; i < num; i++) {
        if (symtab[i].st_shndx == SHN_UNDEF)
            continue;
        const char *n = strtab + symtab[i].st_name;
        if (*n == '\0' || is_arm_mapping_symbol(n))
            continue;
        if (symtab[i].st_value <= addr && symtab[i].st_value > symtab[best].st_value)
            best = i;
        if (symtab[i].st_value > addr && symtab[i].st_value < nextval)
            nextval = symtab[i].st_value;
    }
    if (!best)
        return nullptr;
    if (size)
        *size = nextval - symtab[best].st_value;
    if (offset)
        *offset = addr - symtab[best].st_value;
    return strtab + symtab[best].st_name;
}

} // namespace

extern "C" {

const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
                                  char **modname, char *namebuf)
{
    const char *ret = nullptr;
    preempt_disable();
    struct module *mod = __module_address(addr);
    if (mod) {
        if (modname)
            *modname = mod->name;
        ret = get_ksymbol(mod, addr, size, offset);
    }
    if (ret) {
        strncpy(namebuf, ret, KSYM_NAME_LEN - 1);
        ret = namebuf;
    }
    preempt_enable();
    return ret;
}

int lookup_module_symbol_name(unsigned long addr, char *symname)
{
    preempt_disable();
    struct module *mod = __module_address(addr);
    if (mod) {
        const char *sym = get_ksymbol(mod, addr, nullptr, nullptr);
        if (sym) {
            strlcpy(symname, sym, KSYM_NAME_LEN);
            preempt_enable();
            return 0;
        }
    }
    preempt_enable();
    return -ERANGE;
}

int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
                               char *name)
{
    preempt_disable();
    struct module *mod = __module_address(addr);
    if (mod) {
        const char *sym = get_ksymbol(mod, addr, size, offset);
        if (sym) {
            if (modname)
                strlcpy(modname, mod->name, MODULE_NAME_LEN);
            if (name)
                strlcpy(name, sym, KSYM_NAME_LEN);
            preempt_enable();
            return 0;
        }
    }
    preempt_enable();
    return -ERANGE;
}

int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
                       int *exported)
{
    struct module *mod;
    preempt_disable();
    list_for_each_entry_rcu(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        unsigned int num = mod->num_symtab;
        barrier(); // x86 keeps loads in order: only the compiler is held back
        if (symnum < num) {
            const Elf32_Sym *s = &mod->symtab[symnum];
            *value = s->st_value;
            *type = (char)s->st_info;
            strlcpy(name, mod->strtab + s->st_name, KSYM_NAME_LEN);
            strlcpy(module_name, mod->name, MODULE_NAME_LEN);
            // Exported: the normal table holds the name at this address.
            *exported = 0;
            size_t lo = 0, hi = mod->num_syms;
            while (lo < hi) {
                size_t mid = lo + (hi - lo) / 2;
                int c = strcmp(name, mod->syms[mid].name);
                if (c == 0) {
                    *exported = mod->syms[mid].value == *value;
                    break;
                }
                if (c < 0)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            preempt_enable();
            return 0;
        }
        symnum -= num;
    }
    preempt_enable();
    return -ERANGE;
}

} // extern "C"

namespace {

unsigned long mod_find_symname(struct module *mod, const char *name)
{
    for (unsigned int i = 0; i < mod->num_symtab; i++)
        if (strcmp(name, mod->strtab + mod->symtab[i].st_name) == 0 && mod->symtab[i].st_info != 'U')
            return mod->symtab[i].st_value;
    return 0;
}

} // namespace

extern "C" {

unsigned long module_kallsyms_lookup_name(const char *name)
{
    struct module *mod;
    const char *colon;
    unsigned long ret = 0;
    preempt_disable();
    if ((colon = strchr(name, ':')) != nullptr) {
        if ((mod = find_module_all(name, (size_t)(colon - name), false)) != nullptr)
            ret = mod_find_symname(mod, colon + 1);
    } else {
        list_for_each_entry_rcu(mod, &modules, list) {
            if (mod->state == MODULE_STATE_UNFORMED)
                continue;
            if ((ret = mod_find_symname(mod, name)) != 0)
                break;
        }
    }
    preempt_enable();
    return ret;
}

int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long), void *data)
{
    struct module *mod;
    int ret = 0;
    mutex_lock(&module_mutex);
    list_for_each_entry(mod, &modules, list) {
        if (mod->state == MODULE_STATE_UNFORMED)
            continue;
        for (unsigned int i = 0; i < mod->num_symtab; i++) {
            ret = fn(data, mod->strtab + mod->symtab[i].st_name, mod, mod->symtab[i].st_value);
            if (ret != 0)
                goto out;
        }
    }
out:
    mutex_unlock(&module_mutex);
    return ret;
}

} // extern "C"
