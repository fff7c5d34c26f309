// Loadable modules: the module record, the records a module image shares
// with the kernel, references that keep a module's code loaded, and the
// queries other code asks of the loaded modules.
//
// A module image is an `ld -r` of the module's objects and one object the
// module tool generates: the descriptor `__this_module` in
// ".gnu.linkonce.this_module", the module information strings (".modinfo")
// and the version records ("__versions").  The layout of the records below
// is what the version CRC of "module_layout" stands for.
#pragma once

#include <uapi/tovix/elf.h>
#include <tovix/compiler.h>
#include <tovix/export.h>
#include <tovix/kobject.h>
#include <tovix/list.h>
#include <tovix/types.h>

#define MODULE_NAME_LEN 60

struct module;
struct module_param_attrs;
struct module_sect_attrs;
struct module_notes_attrs;
struct exception_table_entry;
struct bug_entry;
struct jump_entry;
struct kernel_param;
struct completion;
struct mutex;

extern "C" {

enum module_state {
    MODULE_STATE_LIVE,     // initialised
    MODULE_STATE_COMING,   // formed, initialising
    MODULE_STATE_GOING,    // init failed or unloading
    MODULE_STATE_UNFORMED, // on the list only to block duplicate loads, or being freed
};

// The /sys/module/NAME directory of a module or of built-in code.
struct module_kobject {
    struct kobject kobj;
    struct module *mod; // null: built-in code
    struct kobject *drivers_dir;
    struct module_param_attrs *mp;
    struct completion *kobj_completion; // completed by the directory's release
};

// A file in /sys/module/NAME.
struct module_attribute {
    struct attribute attr;
    ssize_t (*show)(struct module_attribute *, struct module_kobject *, char *);
    ssize_t (*store)(struct module_attribute *, struct module_kobject *, const char *, size_t);
    void (*setup)(struct module *, const char *);
    int (*test)(struct module *);
    void (*free)(struct module *);
};

// One CPU's share of a module's reference count.
struct module_ref {
    unsigned long incs;
    unsigned long decs;
};

// Architecture data of a module: nothing on x86.
struct mod_arch_specific {};

// The CRC of one symbol a module imports (64 bytes).
struct modversion_info {
    unsigned long crc;
    char name[MODULE_NAME_LEN];
};

struct module {
    enum module_state state;
    struct list_head list; // in `modules`
    char name[MODULE_NAME_LEN];
    struct module_kobject mkobj;
    struct module_attribute *modinfo_attrs;
    const char *version;
    const char *srcversion;
    struct kobject *holders_dir;

    // The five export tables, each sorted by name, with their CRCs.
    const struct kernel_symbol *syms;
    const unsigned long *crcs;
    unsigned int num_syms;
    struct kernel_param *kp;
    unsigned int num_kp;
    unsigned int num_gpl_syms;
    const struct kernel_symbol *gpl_syms;
    const unsigned long *gpl_crcs;
    const struct kernel_symbol *unused_syms;
    const unsigned long *unused_crcs;
    unsigned int num_unused_syms;
    unsigned int num_unused_gpl_syms;
    const struct kernel_symbol *unused_gpl_syms;
    const unsigned long *unused_gpl_crcs;
    const struct kernel_symbol *gpl_future_syms;
    const unsigned long *gpl_future_crcs;
    unsigned int num_gpl_future_syms;

    unsigned int num_exentries;
    struct exception_table_entry *extable;

    int (*init)(void);

    // The init part (freed after initialisation) and the core part; text
    // and read-only sizes are whole pages.
    void *module_init;
    void *module_core;
    unsigned int init_size, core_size;
    unsigned int init_text_size, core_text_size;
    unsigned int init_ro_size, core_ro_size;

    struct mod_arch_specific arch;
    unsigned int taints; // taint bits this module caused

    unsigned int num_bugs;
    struct list_head bug_list;
    struct bug_entry *bug_table;

    // Symbols for lookup: the full tables while initialising, the core
    // subset afterwards.
    Elf32_Sym *symtab, *core_symtab;
    unsigned int num_symtab, core_num_syms;
    char *strtab, *core_strtab;

    struct module_sect_attrs *sect_attrs;
    struct module_notes_attrs *notes_attrs;

    char *args; // the argument string of the load

    void *percpu;
    unsigned int percpu_size;

    struct jump_entry *jump_entries;
    unsigned int num_jump_entries;

    struct list_head source_list; // uses of this module by others
    struct list_head target_list; // uses of others by this module

    void (*exit)(void);

    struct module_ref *refptr; // per-CPU
};

// An empty function whose version CRC stands for the layout of the records
// a module image shares with the kernel.
void module_layout(struct module *mod, struct modversion_info *ver, struct kernel_param *kp,
                   struct kernel_symbol *ks, struct exception_table_entry *ex, struct bug_entry *bug,
                   struct jump_entry *jump);

} // extern "C"

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(modversion_info) == 64 && offsetof(modversion_info, name) == 4);
static_assert(sizeof(module_ref) == 8);
#endif

#ifdef MODULE
extern "C" struct module __this_module;
#define THIS_MODULE (&__this_module)
// A module's entry points, called by the loader and by delete_module.
#define module_init(fn) \
    extern "C" int init_module(void) { return fn(); }
#define module_exit(fn) \
    extern "C" void cleanup_module(void) { fn(); }
// Module information strings, read by the loader and the module tools.
#define __MODINFO_CAT2(a, b) a##b
#define __MODINFO_CAT(a, b) __MODINFO_CAT2(a, b)
#define __MODULE_INFO(tag, var, info) \
    static const char var[] __used __section(".modinfo") __aligned(1) = #tag "=" info
#define MODULE_INFO(tag, info) __MODULE_INFO(tag, __MODINFO_CAT(__modinfo_, __COUNTER__), info)
#define MODULE_ALIAS(name) MODULE_INFO(alias, name)
#define MODULE_VERSION(v) MODULE_INFO(version, v)
#define MODULE_PARM_DESC(var, desc) MODULE_INFO(parm, #var ":" desc)
#else
#define THIS_MODULE ((struct module *)0)
#define MODULE_INFO(tag, info) static_assert(true)
#define MODULE_ALIAS(alias) static_assert(true)
#define MODULE_VERSION(v) static_assert(true)
#define MODULE_PARM_DESC(parm, desc) static_assert(true)
#endif

extern "C" {

// ---- references (NULL is the image itself: always there)
void __module_get(struct module *module);
// Fails once the module is going away.
bool try_module_get(struct module *module);
void module_put(struct module *module);
unsigned long module_refcount(struct module *mod);
// `a` uses `b`: a reference on b for as long as a stays (module_mutex held).
int ref_module(struct module *a, struct module *b);

// ---- lookups (module_mutex held or preemption disabled)
struct module *find_module(const char *name);
struct module *__module_address(unsigned long addr);
struct module *__module_text_address(unsigned long addr);
bool is_module_address(unsigned long addr);
bool is_module_text_address(unsigned long addr);
bool is_module_percpu_address(unsigned long addr);
const struct exception_table_entry *search_module_extables(unsigned long addr);
const struct kernel_symbol *find_symbol(const char *name, struct module **owner, const unsigned long **crc,
                                        bool warn);

// An export's value with a reference on its owner (0 when there is none or
// the owner cannot be pinned), and the release of that reference by name
// or by an address in the owner's text.
void *__symbol_get(const char *symbol);
void __symbol_put(const char *symbol);
void symbol_put_addr(void *addr);

// The text of every formed module made writable for code patching, and
// read-only again.
void set_all_modules_text_rw(void);
void set_all_modules_text_ro(void);

// ---- notifications: COMING, LIVE and GOING, with the module as data
struct notifier_block;
int register_module_notifier(struct notifier_block *nb);
int unregister_module_notifier(struct notifier_block *nb);

// ---- kallsyms over the loaded modules (preemption disabled by each)
const char *module_address_lookup(unsigned long addr, unsigned long *size, unsigned long *offset,
                                  char **modname, char *namebuf);
int lookup_module_symbol_name(unsigned long addr, char *symname);
int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
                               char *name);
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
                       int *exported);
unsigned long module_kallsyms_lookup_name(const char *name);
int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long), void *data);

// ---- /sys/module (kernel/params_sysfs.cpp)
extern struct kset *module_kset;
extern struct kobj_type module_ktype;
extern bool module_sysfs_initialized;
ssize_t module_store_uevent(struct module_attribute *mattr, struct module_kobject *mk, const char *buf,
                            size_t count);
int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam, unsigned int num_params);
void module_param_sysfs_remove(struct module *mod);

extern struct mutex module_mutex;
extern int modules_disabled;
// Name of the module unloaded last; empty while none was.
extern char last_unloaded_module[MODULE_NAME_LEN + 1];
// "Modules linked in:", the loaded modules with their taint letters, and
// the one unloaded last.
void print_modules(void);

} // extern "C"
