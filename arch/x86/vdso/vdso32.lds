/*
 * Both 32-bit vDSO images: one page of text linked at 0, found by user
 * programs through the auxiliary vector and mapped with the time-data page
 * and the HPET page right above it.  Everything sits in one read-execute
 * segment, and nothing in it may need a relocation: the kernel maps the
 * page as it is, at whatever address the map chose.
 */
OUTPUT_FORMAT("elf32-i386", "elf32-i386", "elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(__kernel_vsyscall)

PHDRS
{
    text PT_LOAD FLAGS(5) FILEHDR PHDRS;   /* read, execute */
    dynamic PT_DYNAMIC FLAGS(4);
    note PT_NOTE FLAGS(4);
    eh_frame_hdr PT_GNU_EH_FRAME;
}

SECTIONS
{
    . = SIZEOF_HEADERS;

    .hash : { *(.hash) } :text
    .gnu.hash : { *(.gnu.hash) }
    .dynsym : { *(.dynsym) }
    .dynstr : { *(.dynstr) }
    .gnu.version : { *(.gnu.version) }
    .gnu.version_d : { *(.gnu.version_d) }
    .gnu.version_r : { *(.gnu.version_r) }

    .note : { *(.note.gnu.build-id) *(.note.Tovix) } :text :note

    .eh_frame_hdr : { *(.eh_frame_hdr) } :text :eh_frame_hdr
    .eh_frame : { KEEP (*(.eh_frame)) } :text

    .dynamic : { *(.dynamic) } :text :dynamic

    .rodata : { *(.rodata*) } :text
    .data : { *(.data*) *(.sdata*) *(.got.plt) *(.got) *(.bss*) *(.dynbss*) } :text

    . = ALIGN(16);
    .text : { *(.text*) } :text =0x90909090

    /DISCARD/ : { *(.comment*) *(.note.GNU-stack) *(.note.gnu.property) }
}

/*
 * The mapping's layout: the image's page, the time-data page, the HPET
 * page.  The image's code reaches the data pages by these fixed distances
 * from its own start; the kernel reads the same values from the symbol
 * table when it builds the image's record.
 */
VDSO_PAGE = 4096;
vvar_page = VDSO_PAGE;
hpet_page = 2 * VDSO_PAGE;
end_mapping = 3 * VDSO_PAGE;
VDSO32_NOTE_MASK = 0;

VERSION
{
    TOVIX_2.6 {
    global:
        __vdso_clock_gettime;
        __vdso_gettimeofday;
        __vdso_time;
    };

    TOVIX_2.5 {
    global:
        __kernel_vsyscall;
        __kernel_sigreturn;
        __kernel_rt_sigreturn;
    local: *;
    };
}
