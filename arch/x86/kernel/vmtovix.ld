/*
 * Layout of vmtovix.  Every loadable segment is linked at 0xC0000000 plus
 * its physical address; the boot loader loads each at its physical address
 * and enters the hand-off shim there (paging off).  The multiboot header
 * sits first so it lies in the first 8 KiB of the file.  BSS and the brk
 * area are part of the last loadable segment's memory size, so a loader
 * never puts its own data over them.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(multiboot_entry_phys)

PAGE_OFFSET = 0xC0000000;
/*
 * The physical start: 1 MiB, or the crash region's base for the capture
 * kernel (which cannot be relocated, so it is linked there: the link
 * defines CRASH_LOAD_PHYS).
 */
LOAD_PHYS = DEFINED(CRASH_LOAD_PHYS) ? CRASH_LOAD_PHYS : 0x100000;

PHDRS {
    text PT_LOAD FLAGS(5);
    init PT_LOAD FLAGS(7);
    rodata PT_LOAD FLAGS(4);
    data PT_LOAD FLAGS(6);
}

SECTIONS
{
    . = PAGE_OFFSET + LOAD_PHYS;
    _text = .;

    .text : AT(ADDR(.text) - PAGE_OFFSET) {
        KEEP(*(.multiboot))
        *(.shim.text)
        *(.head.text)
        _stext = .;
        *(.text .text.*)
        *(.fixup)
        . = ALIGN(16);
        __kprobes_text_start = .;
        *(.kprobes.text)
        __kprobes_text_end = .;
        . = ALIGN(16);
        __entry_text_start = .;
        *(.entry.text)
        __entry_text_end = .;
        . = ALIGN(16);
        __sched_text_start = .;
        *(.sched.text)
        __sched_text_end = .;
        . = ALIGN(16);
        __lock_text_start = .;
        *(lock_text)
        __lock_text_end = .;
        _etext = .;
    } :text

    /*
     * Start-up code and data, freed as a whole once start-up is over
     * (free_initmem): whole pages, nothing else in them.  It lies below
     * __init_end, the end of what the direct mapping keeps executable, and
     * before the read-only data, whose symbol table differs between the
     * two links: no text symbol may move with it.
     */
    . = ALIGN(4096);
    __init_begin = .;
    .init.text : AT(ADDR(.init.text) - PAGE_OFFSET) {
        _sinittext = .;
        *(.init.text .init.text.*)
        _einittext = .;
    } :init
    .init.data : AT(ADDR(.init.data) - PAGE_OFFSET) {
        *(.init.rodata)
        . = ALIGN(8);
        __setup_start = .;
        KEEP(*(.init.setup))
        __setup_end = .;
        . = ALIGN(8);
        __initcall_start = .;
        KEEP(*(.initcallearly.init))
        __initcall0_start = .;
        KEEP(*(.initcall0.init)) KEEP(*(.initcall0s.init))
        __initcall1_start = .;
        KEEP(*(.initcall1.init)) KEEP(*(.initcall1s.init))
        __initcall2_start = .;
        KEEP(*(.initcall2.init)) KEEP(*(.initcall2s.init))
        __initcall3_start = .;
        KEEP(*(.initcall3.init)) KEEP(*(.initcall3s.init))
        __initcall4_start = .;
        KEEP(*(.initcall4.init)) KEEP(*(.initcall4s.init))
        __initcall5_start = .;
        KEEP(*(.initcall5.init)) KEEP(*(.initcall5s.init))
        KEEP(*(.initcallrootfs.init))
        __initcall6_start = .;
        KEEP(*(.initcall6.init)) KEEP(*(.initcall6s.init))
        __initcall7_start = .;
        KEEP(*(.initcall7.init)) KEEP(*(.initcall7s.init))
        __initcall_end = .;
        . = ALIGN(8);
        __security_initcall_start = .;
        KEEP(*(.security_initcall.init))
        __security_initcall_end = .;
        . = ALIGN(8);
        __con_initcall_start = .;
        KEEP(*(.con_initcall.init))
        __con_initcall_end = .;
        . = ALIGN(8);
        __x86_cpu_dev_start = .;
        KEEP(*(.x86_cpu_dev.init))
        __x86_cpu_dev_end = .;
        . = ALIGN(8);
        __alt_instructions = .;
        KEEP(*(.altinstructions))
        __alt_instructions_end = .;
        KEEP(*(.altinstr_replacement))
        /* The built-in archive rootfs starts from, then its size. */
        . = ALIGN(4);
        KEEP(*(.init.ramfs))
        . = ALIGN(8);
        KEEP(*(.init.ramfs.info))
        /* Functions that may never be probed, read once by init_kprobes. */
        . = ALIGN(4);
        __start_kprobe_blacklist = .;
        KEEP(*(_kprobe_blacklist))
        __stop_kprobe_blacklist = .;
        *(.init.data)
    } :init
    /*
     * The per-CPU section is only the template each CPU's area is copied
     * from at start-up; after that nobody may use it, and freeing it with
     * the rest makes any such use read poison.
     */
    . = ALIGN(4096);
    .data..percpu : AT(ADDR(.data..percpu) - PAGE_OFFSET) {
        __per_cpu_start = .;
        *(.data..percpu..page_aligned)
        *(.data..percpu)
        __per_cpu_end = .;
    } :init
    . = ALIGN(4096);
    __init_end = .;

    /* Kept while the prefixes may have to come back, else freed alone. */
    .smp_locks : AT(ADDR(.smp_locks) - PAGE_OFFSET) {
        __smp_locks = .;
        KEEP(*(.smp_locks))
        . = ALIGN(4096);
        __smp_locks_end = .;
    } :init

    .rodata : AT(ADDR(.rodata) - PAGE_OFFSET) {
        __start_rodata = .;
        *(.rodata .rodata.*)
        . = ALIGN(8);
        __start___ex_table = .;
        KEEP(*(__ex_table))
        __stop___ex_table = .;
        . = ALIGN(4);
        __start___bug_table = .;
        KEEP(*(__bug_table))
        __stop___bug_table = .;
        . = ALIGN(8);
        __start___param = .;
        KEEP(*(__param))
        __stop___param = .;
        . = ALIGN(8);
        __ktest_suites_start = .;
        KEEP(*(.ktest.suites))
        __ktest_suites_end = .;
        /* PCI fix-up rows, one table per phase. */
        . = ALIGN(8);
        __start_pci_fixups_early = .;
        KEEP(*(.pci_fixup_early))
        __end_pci_fixups_early = .;
        __start_pci_fixups_header = .;
        KEEP(*(.pci_fixup_header))
        __end_pci_fixups_header = .;
        __start_pci_fixups_final = .;
        KEEP(*(.pci_fixup_final))
        __end_pci_fixups_final = .;
        __start_pci_fixups_enable = .;
        KEEP(*(.pci_fixup_enable))
        __end_pci_fixups_enable = .;
        __start_pci_fixups_resume = .;
        KEEP(*(.pci_fixup_resume))
        __end_pci_fixups_resume = .;
        __start_pci_fixups_resume_early = .;
        KEEP(*(.pci_fixup_resume_early))
        __end_pci_fixups_resume_early = .;
        __start_pci_fixups_suspend = .;
        KEEP(*(.pci_fixup_suspend))
        __end_pci_fixups_suspend = .;
        __end_rodata = .;
    } :rodata

    /* Global constructors would never run: there must be none. */
    .init_array : AT(ADDR(.init_array) - PAGE_OFFSET) { *(.init_array*) *(.ctors*) *(.fini_array*) *(.dtors*) } :rodata
    ASSERT(SIZEOF(.init_array) == 0, "global constructors or destructors in the image")

    .got : AT(ADDR(.got) - PAGE_OFFSET) { *(.got) *(.got.plt) *(.igot.plt) } :rodata

    . = ALIGN(4096);
    .data : AT(ADDR(.data) - PAGE_OFFSET) {
        _sdata = .;
        /* The page the hand-off shim fills: never in BSS, because
         * startup_32 clears BSS before it copies the page. */
        KEEP(*(.shim.params))
        . = ALIGN(8192);
        *(.data..init_task)
        . = ALIGN(4096);
        *(.data..page_aligned)
        /* Data a hibernation image never holds: whole pages of its own,
         * so a restore can skip them by frame. */
        . = ALIGN(4096);
        __nosave_begin = .;
        *(.data..nosave)
        . = ALIGN(4096);
        __nosave_end = .;
        *(.data .data.*)
        *(.shim.data)
        /* Debug message descriptors, one run per module name; their
         * flags change at run time. */
        . = ALIGN(8);
        __start___verbose = .;
        KEEP(*(__verbose))
        __stop___verbose = .;
        . = ALIGN(8);
        __start___jump_table = .;
        KEEP(*(__jump_table))
        __stop___jump_table = .;
    } :data
    _edata = .;

    . = ALIGN(4096);
    .bss : AT(ADDR(.bss) - PAGE_OFFSET) {
        __bss_start = .;
        *(.bss..page_aligned)
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_stop = .;
    } :data

    /* Page-table pages for the boot mapping are taken from here, then
     * what start-up code reserves (RESERVE_BRK). */
    . = ALIGN(4096);
    .brk : AT(ADDR(.brk) - PAGE_OFFSET) {
        __brk_base = .;
        /* The boot mapping starts at 0: an image linked higher (the
         * capture kernel) needs a table page more per 2 MiB below it. */
        . += 64 * 1024 + (LOAD_PHYS - 0x100000) / 0x200000 * 4096;
        *(.brk_reservation)
        __brk_limit = .;
    } :data
    _end = .;

    /DISCARD/ : {
        *(.eh_frame) *(.note.GNU-stack) *(.comment) *(.note.*)
        /* Export marks: the module tool reads them from the objects. */
        *(.discard.*)
        *(.rel.*) *(.interp) *(.dynsym) *(.dynstr) *(.dynamic) *(.hash) *(.gnu.hash)
    }
}

/*
 * startup_32 maps the image and some room beyond it with table pages taken
 * from the brk area, one per __boot_map_per_table bytes, and has no way to
 * stop when the area runs out: an image grown past what the area can map
 * must fail here, not at boot.
 */
ASSERT(_end - PAGE_OFFSET + __boot_map_beyond_end <=
       (__brk_limit - __brk_base) / 4096 * __boot_map_per_table,
       "vmtovix: the brk area has too few page-table pages to map the image at boot")

/* The shim's physical entry point: the loader jumps here with paging off. */
multiboot_entry_phys = multiboot_entry - PAGE_OFFSET;
