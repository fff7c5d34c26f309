// Named, typed parameters, set from the kernel command line or from the
// argument string of a module load.
//
// Each parameter is a `kernel_param` record: a name, an operations table
// that knows how to parse and print the type, and a pointer to the
// variable.  The declaration macros below place the records of built-in
// code in the section "__param", between `__start___param` and
// `__stop___param`; a module's records are the same section of its image.
//
// Names: parameters of the kernel proper (core_param) carry no prefix;
// built-in code of a named component carries "component." in front.  Define
// MODULE_PARAM_PREFIX (for example "printk.") before including this header
// to set it; a module image uses no prefix.  '-' and '_' are the same
// character in names.
//
// Every set and get runs under `param_lock`; code that reads a parameter's
// variable directly brackets the read with __kernel_param_lock/unlock.
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>

#ifndef MODULE_PARAM_PREFIX
#if defined(KBUILD_MODNAME) && !defined(MODULE)
#define MODULE_PARAM_PREFIX KBUILD_MODNAME "."
#else
#define MODULE_PARAM_PREFIX ""
#endif
#endif

extern "C" {

struct kernel_param;

// The parameter may be given as a bare name, without "=value".
#define KERNEL_PARAM_FL_NOARG (1U << 0)

struct kernel_param_ops {
    unsigned int flags;
    // Parses val (NULL for a bare name) into the variable: 0 or -errno.
    int (*set)(const char *val, const struct kernel_param *kp);
    // Prints the value into a page-sized buffer: characters written or -errno.
    int (*get)(char *buffer, const struct kernel_param *kp);
    // Releases what set allocated (optional).
    void (*free)(void *arg);
};

struct kparam_string {
    unsigned int maxlen; // buffer size, terminator included
    char *string;
};

struct kparam_array {
    unsigned int max;      // element capacity
    unsigned int elemsize;
    unsigned int *num;     // element count, may be NULL
    const struct kernel_param_ops *ops; // element type
    void *elem;            // first element
};

struct kernel_param {
    const char *name;
    const struct kernel_param_ops *ops;
    u16 perm;  // file mode of the parameter's sysfs file; 0: none
    s16 level; // start-up level that applies it; -1: the boot pass
    union {
        void *arg;
        const struct kparam_string *str;
        const struct kparam_array *arr;
    };
};

// Records of built-in code, laid down by the linker.
extern const struct kernel_param __start___param[];
extern const struct kernel_param __stop___param[];

// Sets the parameters named in args.  Returns NULL when every argument was
// used, the rest of the string after a bare "--", or an error pointer.
// args is modified in place.  Records whose level lies outside
// [min_level, max_level] are skipped; names not in params go to unknown
// (or are an error, -ENOENT, when it is NULL).
char *parse_args(const char *doing, char *args, const struct kernel_param *params,
                 unsigned int num, s16 min_level, s16 max_level,
                 int (*unknown)(char *param, char *val, const char *doing));

// Name equality with '-' and '_' equal.  parameq compares through the
// terminator of a; parameqn exactly n characters.
bool parameq(const char *a, const char *b);
bool parameqn(const char *a, const char *b, size_t n);

// Calls each record's free on its variable (unloading a module).
void destroy_params(const struct kernel_param *params, unsigned int num);

void __kernel_param_lock(void);
void __kernel_param_unlock(void);

// The standard types.
extern const struct kernel_param_ops param_ops_byte;
int param_set_byte(const char *val, const struct kernel_param *kp);
int param_get_byte(char *buffer, const struct kernel_param *kp);

extern const struct kernel_param_ops param_ops_short;
int param_set_short(const char *val, const struct kernel_param *kp);
int param_get_short(char *buffer, const struct kernel_param *kp);

extern const struct kernel_param_ops param_ops_ushort;
int param_set_ushort(const char *val, const struct kernel_param *kp);
int param_get_ushort(char *buffer, const struct kernel_param *kp);

extern const struct kernel_param_ops param_ops_int;
int param_set_int(const char *val, const struct kernel_param *kp);
int param_get_int(char *buffer, const struct kernel_param *kp);

extern const struct kernel_param_ops param_ops_uint;
int param_set_uint(const char *val, const struct kernel_param *kp);
int param_get_uint(char *buffer, const struct kernel_param *kp);

extern const struct kernel_param_ops param_ops_long;
int param_set_long(const char *val, const struct kernel_param *kp);
int param_get_long(char *buffer, const struct kernel_param *kp);

extern const struct kernel_param_ops param_ops_ulong;
int param_set_ulong(const char *val, const struct kernel_param *kp);
int param_get_ulong(char *buffer, const struct kernel_param *kp);

// char *: points into the command line during early boot, at a private
// copy once the allocator runs.
extern const struct kernel_param_ops param_ops_charp;
int param_set_charp(const char *val, const struct kernel_param *kp);
int param_get_charp(char *buffer, const struct kernel_param *kp);
void param_free_charp(void *arg);

// bool; a bare name means true.
extern const struct kernel_param_ops param_ops_bool;
int param_set_bool(const char *val, const struct kernel_param *kp);
int param_get_bool(char *buffer, const struct kernel_param *kp);

// bool stored inverted.
extern const struct kernel_param_ops param_ops_invbool;
int param_set_invbool(const char *val, const struct kernel_param *kp);
int param_get_invbool(char *buffer, const struct kernel_param *kp);

// Boolean text stored in an int as 0 or 1; a bare name means 1.
extern const struct kernel_param_ops param_ops_bint;
int param_set_bint(const char *val, const struct kernel_param *kp);
#define param_get_bint param_get_int

// Copy into a fixed buffer described by a kparam_string.
extern const struct kernel_param_ops param_ops_string;
int param_set_copystring(const char *val, const struct kernel_param *kp);
int param_get_string(char *buffer, const struct kernel_param *kp);

// Comma-separated values into an array described by a kparam_array.
extern const struct kernel_param_ops param_array_ops;

} // extern "C"

// Module images and the kernel share these records.
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(kernel_param_ops) == 16);
static_assert(offsetof(kernel_param_ops, set) == 4 && offsetof(kernel_param_ops, free) == 12);
static_assert(sizeof(kernel_param) == 16);
static_assert(offsetof(kernel_param, perm) == 8 && offsetof(kernel_param, level) == 10);
static_assert(offsetof(kernel_param, arg) == 12);
static_assert(sizeof(kparam_string) == 8);
static_assert(sizeof(kparam_array) == 20 && offsetof(kparam_array, elem) == 16);
#endif

// Compile-time check that a variable has the type its parameter type parses.
#define __param_check(name, p, type) \
    static inline __maybe_unused type *__check_##name(void) { return (p); }

#define param_check_byte(name, p) __param_check(name, p, unsigned char)
#define param_check_short(name, p) __param_check(name, p, short)
#define param_check_ushort(name, p) __param_check(name, p, unsigned short)
#define param_check_int(name, p) __param_check(name, p, int)
#define param_check_uint(name, p) __param_check(name, p, unsigned int)
#define param_check_long(name, p) __param_check(name, p, long)
#define param_check_ulong(name, p) __param_check(name, p, unsigned long)
#define param_check_charp(name, p) __param_check(name, p, char *)
#define param_check_bool(name, p) __param_check(name, p, bool)
#define param_check_invbool(name, p) __param_check(name, p, bool)
#define param_check_bint param_check_int

// Lays down one record in "__param".  arg initialises the record's union:
// a pointer to the variable, or a designator (.str = ..., .arr = ...).
#define __module_param_call(prefix, name, ops, arg, perm, level)                 \
    static const char __param_str_##name[] = prefix #name;                      \
    static const struct kernel_param __param_##name __used                       \
        __section("__param") __aligned(sizeof(void *)) = {                      \
            __param_str_##name, ops, (u16)(perm), (s16)(level), { arg } }

// A module's image says each parameter's type in its module information
// ("parmtype=NAME:TYPE"), for the module tools.
#ifdef MODULE
#define __MODULE_PARM_TYPE(name, _type)                                                   \
    static const char __modinfo_parmtype_##name[] __used __section(".modinfo") __aligned(1) = \
        "parmtype=" #name ":" _type
#else
#define __MODULE_PARM_TYPE(name, _type) static_assert(true)
#endif

// A parameter whose type is given by its operations table.
#define module_param_cb(name, ops, arg, perm) \
    __module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, -1)

// A parameter applied at a start-up level (0 early .. 7 late) instead of
// the boot pass.
#define __level_param_cb(name, ops, arg, perm, level) \
    __module_param_call(MODULE_PARAM_PREFIX, name, ops, arg, perm, level)

// Parameter `name` of standard type `type` stored in variable `value`.
#define module_param_named(name, value, type, perm) \
    param_check_##type(name, &(value));             \
    module_param_cb(name, &param_ops_##type, &value, perm); \
    __MODULE_PARM_TYPE(name, #type)

#define module_param(name, type, perm) module_param_named(name, name, type, perm)

// A parameter of the kernel proper: no component prefix.
#define core_param(name, var, type, perm) \
    param_check_##type(name, &(var));      \
    __module_param_call("", name, &param_ops_##type, &var, perm, -1)

// A fixed char buffer of len bytes (terminator included).
#define module_param_string(name, string, len, perm)                       \
    static const struct kparam_string __param_string_##name = { len, string }; \
    __module_param_call(MODULE_PARAM_PREFIX, name, &param_ops_string,      \
                        .str = &__param_string_##name, perm, -1);          \
    __MODULE_PARM_TYPE(name, "string")

// An array of a standard type; *nump (if not NULL) gets the count given.
#define module_param_array_named(name, array, type, nump, perm)               \
    param_check_##type(name, &(array)[0]);                                   \
    static const struct kparam_array __param_arr_##name = {                  \
        ARRAY_SIZE(array), sizeof(array[0]), nump, &param_ops_##type, array }; \
    __module_param_call(MODULE_PARAM_PREFIX, name, &param_array_ops,         \
                        .arr = &__param_arr_##name, perm, -1)

#define module_param_array(name, type, nump, perm) \
    module_param_array_named(name, name, type, nump, perm)
