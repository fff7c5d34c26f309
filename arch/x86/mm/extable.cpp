// Exception-table entries: the self-relative format, the sort that puts a
// table in search order, the binary search, and taking a fixup.
#include <tovix/extable.h>
#include <tovix/sort.h>

extern "C" unsigned long ex_insn_addr(const exception_table_entry *x)
{
    return (unsigned long)&x->insn + x->insn;
}

extern "C" unsigned long ex_fixup_addr(const exception_table_entry *x)
{
    return (unsigned long)&x->fixup + x->fixup;
}

extern "C" const exception_table_entry *search_extable(const exception_table_entry *first,
                                                       const exception_table_entry *last, unsigned long value)
{
    while (first <= last) {
        const exception_table_entry *mid = first + ((last - first) >> 1);
        unsigned long addr = ex_insn_addr(mid);
        if (addr < value)
            first = mid + 1;
        else if (addr > value)
            last = mid - 1;
        else
            return mid;
    }
    return nullptr;
}

namespace {

// While sorting, every offset is taken relative to the table's start, so
// entries can move without their targets moving.
int cmp_ex(const void *a, const void *b)
{
    const exception_table_entry *x = static_cast<const exception_table_entry *>(a);
    const exception_table_entry *y = static_cast<const exception_table_entry *>(b);
    // The signed difference: entries lie within 2 GiB of each other.
    int d = x->insn - y->insn;
    return d;
}

void rebase(exception_table_entry *start, exception_table_entry *finish, int sign)
{
    for (exception_table_entry *p = start; p < finish; p++) {
        int d = (int)((char *)p - (char *)start);
        p->insn += sign * d;
        p->fixup += sign * (d + 4);
    }
}

} // namespace

extern "C" void sort_extable(exception_table_entry *start, exception_table_entry *finish)
{
    if (finish <= start)
        return;
    rebase(start, finish, 1);
    sort(start, finish - start, sizeof(exception_table_entry), cmp_ex, nullptr);
    rebase(start, finish, -1);
}

// The resume address of an entry and whether it carries the user-access
// marker (its fixup biased by EXTABLE_UACCESS_ERR_BIAS).
static unsigned long resume_address(const exception_table_entry *e, bool *uaccess_err)
{
    unsigned long new_ip = ex_fixup_addr(e);
    *uaccess_err = e->fixup - e->insn >= EXTABLE_UACCESS_ERR_BIAS - 4;
    if (*uaccess_err)
        new_ip -= EXTABLE_UACCESS_ERR_BIAS;
    return new_ip;
}

#ifndef TOVIX_HOST
#include <tovix/pnp.h>
#include <tovix/printk.h>
#include <tovix/x86/segment.h>

extern "C" void pnp_bios_fault_recover(void);
#include <tovix/x86/ptrace.h>
#include <tovix/x86/thread_info.h>

static thread_info *current_thread_info_sp()
{
    unsigned long sp;
    __asm__("movl %%esp, %0" : "=r"(sp));
    return reinterpret_cast<thread_info *>(sp & ~(THREAD_SIZE - 1ul));
}

extern "C" int fixup_exception(pt_regs *regs)
{
    // A fault inside a PnP BIOS call (the thunk or the BIOS itself): the
    // trap returns normally to the recovery stub, which takes the call's
    // own stack back and resumes after the call.  The BIOS is not trusted
    // again.
    if (((regs->cs & 0xffff) & ~0x0bul) == PNP_CS32) {
        pnp_bios_is_utter_crap = 1;
        pr_crit("PNPBIOS fault.. attempting recovery.\n");
        regs->cs = __KERNEL_CS;
        regs->ip = (unsigned long)&pnp_bios_fault_recover;
        return 1;
    }

    const exception_table_entry *e = search_exception_tables(regs->ip);
    if (!e)
        return 0;
    bool uaccess_err;
    unsigned long new_ip = resume_address(e, &uaccess_err);
    if (uaccess_err)
        current_thread_info_sp()->uaccess_err = 1;
    regs->ip = new_ip;
    return 1;
}

extern "C" int early_fixup_exception(unsigned long *ip)
{
    const exception_table_entry *e = search_exception_tables(*ip);
    if (!e)
        return 0;
    bool uaccess_err;
    unsigned long new_ip = resume_address(e, &uaccess_err);
    // Failed user accesses cannot be reported this early.
    if (uaccess_err)
        return 0;
    *ip = new_ip;
    return 1;
}
#else
// The host tests take fixups through this, with their own thread flag.
extern "C" int host_fixup(const exception_table_entry *first, const exception_table_entry *last,
                          unsigned long *ip, bool *uaccess_err)
{
    const exception_table_entry *e = search_extable(first, last, *ip);
    if (!e)
        return 0;
    *ip = resume_address(e, uaccess_err);
    return 1;
}
#endif
