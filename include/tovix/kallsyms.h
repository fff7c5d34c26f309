// The kernel's own symbol table: address to name and back.
#pragma once

#include <tovix/types.h>

#define KSYM_NAME_LEN 128
// Name, "+0x.../0x..." and " [module]" together.
#define KSYM_SYMBOL_LEN (sizeof("%s+%#lx/%#lx [%s]") + (KSYM_NAME_LEN - 1) + 2 * (32 * 3 / 10) + (60 - 1) + 1)

extern "C" {
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
                            char **modname, char *namebuf);
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset);
unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long), void *data);
int lookup_symbol_name(unsigned long addr, char *symname);
int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
                        char *name);
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
void __print_symbol(const char *fmt, unsigned long address);
}
