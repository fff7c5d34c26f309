// GDT layout and selectors.  Shared by assembly and C++: #defines only.
#pragma once

// Boot GDT used by startup_32 before paging.
#define GDT_ENTRY_BOOT_CS 2
#define GDT_ENTRY_BOOT_DS 3
#define __BOOT_CS (GDT_ENTRY_BOOT_CS * 8)
#define __BOOT_DS (GDT_ENTRY_BOOT_DS * 8)

#define GDT_ENTRY_KERNEL_CS 12
#define GDT_ENTRY_KERNEL_DS 13
#define GDT_ENTRY_DEFAULT_USER_CS 14
#define GDT_ENTRY_DEFAULT_USER_DS 15
#define GDT_ENTRY_TSS 16
#define GDT_ENTRY_LDT 17
#define GDT_ENTRY_PNPBIOS_BASE 18
#define GDT_ENTRY_APMBIOS_BASE 23
// PnP BIOS calls: 32-bit thunk, 16-bit code and data, two argument windows.
#define GDT_ENTRY_PNPBIOS_CS32 (GDT_ENTRY_PNPBIOS_BASE + 0)
#define GDT_ENTRY_PNPBIOS_CS16 (GDT_ENTRY_PNPBIOS_BASE + 1)
#define GDT_ENTRY_PNPBIOS_DS (GDT_ENTRY_PNPBIOS_BASE + 2)
#define GDT_ENTRY_PNPBIOS_TS1 (GDT_ENTRY_PNPBIOS_BASE + 3)
#define GDT_ENTRY_PNPBIOS_TS2 (GDT_ENTRY_PNPBIOS_BASE + 4)
#define PNP_CS32 (GDT_ENTRY_PNPBIOS_CS32 * 8)
#define PNP_CS16 (GDT_ENTRY_PNPBIOS_CS16 * 8)
#define PNP_DS (GDT_ENTRY_PNPBIOS_DS * 8)
#define PNP_TS1 (GDT_ENTRY_PNPBIOS_TS1 * 8)
#define PNP_TS2 (GDT_ENTRY_PNPBIOS_TS2 * 8)
// The BIOS data area selector some BIOSes load (0x40).
#define GDT_ENTRY_BAD_BIOS 8
#define GDT_ENTRY_ESPFIX_SS 26
#define GDT_ENTRY_PERCPU 27
#define GDT_ENTRY_STACK_CANARY 28
#define GDT_ENTRY_DOUBLEFAULT_TSS 31
#define GDT_ENTRIES 32
#define GDT_SIZE (GDT_ENTRIES * 8)

#define __KERNEL_CS (GDT_ENTRY_KERNEL_CS * 8)
#define __KERNEL_DS (GDT_ENTRY_KERNEL_DS * 8)
#define __USER_CS (GDT_ENTRY_DEFAULT_USER_CS * 8 + 3)
#define __USER_DS (GDT_ENTRY_DEFAULT_USER_DS * 8 + 3)
#define __ESPFIX_SS (GDT_ENTRY_ESPFIX_SS * 8)
#define __KERNEL_PERCPU (GDT_ENTRY_PERCPU * 8)
#define __KERNEL_STACK_CANARY (GDT_ENTRY_STACK_CANARY * 8)

#define IDT_ENTRIES 256
#define NUM_EXCEPTION_VECTORS 32
// Vectors for which the processor pushes an error code.
#define EXCEPTION_ERRCODE_MASK 0x00027d00
// Each early exception stub is this long, so the IDT can be filled by stepping.
#define EARLY_IDT_HANDLER_SIZE 9
