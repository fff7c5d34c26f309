/* The EFI entry's own image: one section holding code, data and BSS, linked
 * at the image base plus the header page; the kernel payload follows it at
 * _payload (tools/mkefi places it there). */
OUTPUT_FORMAT("elf32-i386")
ENTRY(efi_pe_entry)
EFI_IMAGE_BASE = 0x2000000;
SECTIONS {
    . = EFI_IMAGE_BASE + 0x1000;
    .text : {
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.data .data.*)
        *(.bss .bss.*)
        *(COMMON)
    }
    . = ALIGN(4096);
    _payload = .;
    /DISCARD/ : { *(.note*) *(.comment*) *(.eh_frame*) *(.note.GNU-stack) }
}
