// The no-execute bit: whether kernel mappings may carry it.  startup_32
// turns it on in EFER when the processor has it; what decides whether an
// entry gets bit 63 is __supported_pte_mask, which every present
// protection is ANDed with.
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/pgtable.h>

extern "C" {

// No NX and no global bit until start-up knows the processor has them;
// bit 10 is never set in kernel entries.
pteval_t __supported_pte_mask = ~(_PAGE_NX | _PAGE_GLOBAL | 0x400ull);
int disable_nx;

void x86_configure_nx(void)
{
    if (boot_cpu_has(X86_FEATURE_NX) && !disable_nx)
        __supported_pte_mask |= _PAGE_NX;
    else
        __supported_pte_mask &= ~_PAGE_NX;
}

void x86_report_nx(void)
{
    if (!boot_cpu_has(X86_FEATURE_NX))
        pr_notice("Notice: NX (Execute Disable) protection missing in CPU!\n");
    else if (disable_nx)
        pr_info("NX (Execute Disable) protection: disabled by kernel command line option\n");
    else
        pr_info("NX (Execute Disable) protection: active\n");
}

} // extern "C"

namespace {

// "noexec=on" keeps NX (the default), "noexec=off" gives it up.
int noexec_setup(char *str)
{
    if (!str)
        return -EINVAL;
    if (!strcmp(str, "on"))
        disable_nx = 0;
    else if (!strcmp(str, "off"))
        disable_nx = 1;
    else
        return -EINVAL;
    x86_configure_nx();
    return 0;
}

} // namespace

early_param("noexec", noexec_setup);
