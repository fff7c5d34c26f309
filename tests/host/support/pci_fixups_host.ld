/* The fix-up rows of the host tests, one range per phase as in the
   kernel image; added to the host linker's own layout. */
SECTIONS
{
    .pci_fixups : {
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
    }
}
INSERT AFTER .data;
