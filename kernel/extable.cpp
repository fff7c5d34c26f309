// The image's exception table and the tests of whether an address is
// kernel code or data.
#include <tovix/extable.h>
#include <tovix/module.h>
#include <tovix/kernel.h>
#include <tovix/printk.h>

extern "C" {
extern char _stext[], _etext[], _sinittext[], _einittext[], _sdata[], _edata[];

// The table is sorted at start-up: the build leaves it in link order.
int main_extable_sort_needed = 1;
enum system_states system_state = SYSTEM_BOOTING;

void sort_main_extable(void)
{
    exception_table_entry *start = __start___ex_table, *stop = __stop___ex_table;
    if (main_extable_sort_needed && stop > start) {
        pr_notice("Sorting __ex_table...\n");
        sort_extable(start, stop);
    }
}

const exception_table_entry *search_exception_tables(unsigned long addr)
{
    const exception_table_entry *start = __start___ex_table, *stop = __stop___ex_table;
    // Linker-made bounds: hide them from the compiler's array-size tracking.
    __asm__("" : "+r"(stop));
    const exception_table_entry *e = stop == start ? nullptr : search_extable(start, stop - 1, addr);
    if (!e)
        e = search_module_extables(addr);
    return e;
}

static int init_kernel_text(unsigned long addr)
{
    return addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

int core_kernel_text(unsigned long addr)
{
    if (addr >= (unsigned long)_stext && addr < (unsigned long)_etext)
        return 1;
    return system_state == SYSTEM_BOOTING && init_kernel_text(addr);
}

int core_kernel_data(unsigned long addr)
{
    return addr >= (unsigned long)_sdata && addr < (unsigned long)_edata;
}

// Module text counts as kernel text here.
int __kernel_text_address(unsigned long addr)
{
    return core_kernel_text(addr) || init_kernel_text(addr) || is_module_text_address(addr);
}

int kernel_text_address(unsigned long addr)
{
    return core_kernel_text(addr) || is_module_text_address(addr);
}

int func_ptr_is_kernel_text(void *ptr)
{
    return kernel_text_address((unsigned long)ptr);
}
}
