// Exported symbols: the functions and variables loadable modules may link
// against.
//
// EXPORT_SYMBOL(sym) and its kin mark `sym` for one of the five export
// tables.  The mark is a pointer variable __kexpN_sym (N: the table) in a
// section the link discards; what stays is its debugging entry, whose type
// is "pointer to the type of sym".  The module tool (tools/modpost) finds
// the marks in the image's objects, computes each symbol's version CRC from
// that type and writes the sorted tables, which the image's second link
// takes in; a module's marks become the tables of its generated object.
//
// `sym` must have C linkage (declared in an extern "C" block): the tables
// name it as written.
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>

extern "C" {

// One entry of an export table (8 bytes, as modules see it).
struct kernel_symbol {
    unsigned long value;
    const char *name;
};

} // extern "C"

#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(kernel_symbol) == 8 && offsetof(kernel_symbol, name) == 4);
#endif

#ifdef TOVIX_HOST
#define __EXPORT_SYMBOL(sym, table) static_assert(true)
#else
#define __EXPORT_SYMBOL(sym, table)                                                         \
    static __typeof__(sym) *const __kexp##table##_##sym __used __section(".discard.kexport") \
        __aligned(sizeof(void *)) = &sym
#endif

// The tables, in the order every search goes through them.
#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL(sym, 0)
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL(sym, 1)
#define EXPORT_SYMBOL_GPL_FUTURE(sym) __EXPORT_SYMBOL(sym, 2)
#define EXPORT_UNUSED_SYMBOL(sym) __EXPORT_SYMBOL(sym, 3)
#define EXPORT_UNUSED_SYMBOL_GPL(sym) __EXPORT_SYMBOL(sym, 4)
