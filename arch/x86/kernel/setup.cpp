// The architecture's share of start-up: from the boot loader's record to
// the kernel's view of the machine.  So far only the command line is taken
// over; each other step reports itself until it is built.
#include <tovix/init.h>
#include <tovix/not_built.h>
#include <tovix/string.h>
#include <tovix/x86/bootparam.h>

namespace {
char command_line[COMMAND_LINE_SIZE];
}

extern "C" void setup_arch(char **cmdline_p)
{
    NOT_BUILT("memblock: kernel image and RAM-disk reservations");
    NOT_BUILT("swapper_pg_dir switch");
    NOT_BUILT("early_trap_init, early_cpu_init, early_ioremap_init");
    NOT_BUILT("boot-record copies (ROOT_DEV, screen_info, loader type)");
    NOT_BUILT("EFI detection");
    NOT_BUILT("x86_init.oem.arch_setup");
    NOT_BUILT("setup_memory_map");
    NOT_BUILT("setup_data chain");
    NOT_BUILT("EDD copies and root_flags");
    NOT_BUILT("init_mm boundaries and kernel resources");

    strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
    *cmdline_p = command_line;
    NOT_BUILT("x86_configure_nx");
    parse_early_param();
    NOT_BUILT("x86_report_nx");

    NOT_BUILT("setup_data reservations");
    NOT_BUILT("acpi_mps_check");
    NOT_BUILT("e820 setup_data marking");
    NOT_BUILT("finish_e820_parsing, DMI, hypervisor, ROM probe");
    NOT_BUILT("BIOS-range trimming of the memory map");
    NOT_BUILT("max_pfn, MTRR, low/high memory split");
    NOT_BUILT("early page-table buffer and brk close");
    NOT_BUILT("memblock fill");
    NOT_BUILT("reserve_real_mode");
    NOT_BUILT("Sandy Bridge graphics quirk");
    NOT_BUILT("low-memory reservation");
    NOT_BUILT("init_mem_mapping, early_trap_pf_init, setup_real_mode");
    NOT_BUILT("initial RAM disk relocation");
    NOT_BUILT("ACPI boot tables, io_delay_init, initmem_init");
    NOT_BUILT("crash-kernel reservation");
    NOT_BUILT("paging_init");
    NOT_BUILT("APIC probe, early quirks, ACPI boot, SMP configuration");
    NOT_BUILT("e820 resources");
    NOT_BUILT("console switch");
    NOT_BUILT("platform banner, wall clock, machine check, ideal NOPs");
}
