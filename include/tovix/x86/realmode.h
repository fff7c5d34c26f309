// The real-mode blob: code that runs below 1 MiB (the secondary CPUs'
// start-up trampoline, the ACPI wake-up code and the firmware restart).
// The architecture set-up reserves its area while
// the boot allocator is in use, then copies and relocates it once the
// kernel page tables exist; it stays for the life of the system.
#pragma once

#include <tovix/types.h>

extern "C" {

// At offset 0 of the copy; relocated to physical addresses.
struct real_mode_header {
    u32 text_start;
    u32 ro_end;
    u32 trampoline_start;
    u32 trampoline_status;
    u32 trampoline_header;
    u32 wakeup_start;
    u32 wakeup_header;
    u32 machine_real_restart_asm;
};
static_assert(sizeof(real_mode_header) == 32);

// Where the trampoline sends a secondary CPU, and the GDT it loads first.
struct trampoline_header {
    u32 start;
    u16 gdt_pad;
    u16 gdt_limit;
    u32 gdt_base;
};
static_assert(sizeof(trampoline_header) == 12);
static_assert(__builtin_offsetof(trampoline_header, gdt_limit) == 6);

// The copy's header (kernel virtual address), NULL until reserved.
extern struct real_mode_header *real_mode_header;

// The blob in the image and its relocation table (rm_blob.S).
extern const unsigned char real_mode_blob[];
extern const unsigned char real_mode_blob_end[];
extern const u32 real_mode_relocs[];

// The blob's size rounded up to whole pages, and its copy to base, fixed
// up for the physical address phys.
size_t real_mode_size(void);
void real_mode_relocate(unsigned char *base, u32 phys);

void reserve_real_mode(void);
void setup_real_mode(void);

// Secondary CPUs enter the kernel here, in 32-bit protected mode with
// paging off (head_32.S).
void startup_32_smp(void);
}

// The trampoline's physical start address (the start-up IPI vector page).
static inline unsigned long real_mode_trampoline_start() { return real_mode_header->trampoline_start; }
// The word the trampoline sets to 0xA5A5A5A5 on arrival.
u32 *real_mode_trampoline_status();
