// Instructions allowed to fault, with the address to continue at, and the
// tests of whether an address is kernel code.
#pragma once

#include <tovix/types.h>

struct pt_regs;

// Both fields are relative to their own address, so the table needs no
// relocation.
struct exception_table_entry {
    int insn;
    int fixup;
};
static_assert(sizeof(exception_table_entry) == 8);

// A fixup biased by this much also sets the current task's uaccess_err.
#define EXTABLE_UACCESS_ERR_BIAS 0x7ffffff0

// An exception-table entry for inline assembly: the instruction at `from`
// may fault; continue at `to`.
#define _ASM_EXTABLE(from, to)                  \
    " .pushsection \"__ex_table\",\"a\"\n"      \
    " .balign 4\n"                              \
    " .long (" #from ") - .\n"                  \
    " .long (" #to ") - .\n"                    \
    " .popsection\n"

#define _ASM_EXTABLE_EX(from, to)               \
    " .pushsection \"__ex_table\",\"a\"\n"      \
    " .balign 4\n"                              \
    " .long (" #from ") - .\n"                  \
    " .long (" #to ") - . + 0x7ffffff0\n"       \
    " .popsection\n"

extern "C" {
extern exception_table_entry __start___ex_table[], __stop___ex_table[];
extern int main_extable_sort_needed;

unsigned long ex_insn_addr(const exception_table_entry *x);
unsigned long ex_fixup_addr(const exception_table_entry *x);
const exception_table_entry *search_extable(const exception_table_entry *first,
                                            const exception_table_entry *last, unsigned long value);
void sort_extable(exception_table_entry *start, exception_table_entry *finish);
const exception_table_entry *search_exception_tables(unsigned long addr);
void sort_main_extable(void);
int fixup_exception(pt_regs *regs);
int early_fixup_exception(unsigned long *ip);

int core_kernel_text(unsigned long addr);
int core_kernel_data(unsigned long addr);
int __kernel_text_address(unsigned long addr);
int kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void *ptr);
}
