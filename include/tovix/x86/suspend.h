// The x86 end of system sleep: the processor state kept across S3 and
// hibernation, the wake-up header that the real-mode wake-up code reads,
// and the entry into S3.
//
// Everything here runs on the boot processor alone with interrupts off;
// the saved state is one global set.  The wake-up code refuses to go on
// unless both magic words say that this kernel prepared the sleep, so a
// wake-up nobody prepared hangs instead of running on garbage.
#pragma once

// Shared with the assembly of the wake-up code and the low-level entry.
#define WAKEUP_HEADER_SIGNATURE 0x51EE1111
#define WAKEUP_REAL_MAGIC 0x12345678
#define REALMODE_END_SIGNATURE 0x65A22C82

// `pmode_behavior` bits: what the wake-up code restores before paging.
#define WAKEUP_BEHAVIOR_RESTORE_MISC_ENABLE 0
#define WAKEUP_BEHAVIOR_RESTORE_CR4 1
#define WAKEUP_BEHAVIOR_RESTORE_EFER 2

// `realmode_flags` bits ("acpi_sleep=s3_bios,s3_mode,s3_beep").
#define WAKEUP_FLAG_VIDEO_BIOS 0
#define WAKEUP_FLAG_VIDEO_MODE 1
#define WAKEUP_FLAG_BEEP 2

// Offsets in the wake-up header, for the assembly.
#define WH_VIDEO_MODE 0
#define WH_PMODE_ENTRY 2
#define WH_PMODE_CS 6
#define WH_PMODE_CR0 8
#define WH_PMODE_CR3 12
#define WH_PMODE_CR4 16
#define WH_PMODE_EFER_LOW 20
#define WH_PMODE_EFER_HIGH 24
#define WH_PMODE_GDT 28
#define WH_PMODE_MISC_EN_LOW 36
#define WH_PMODE_MISC_EN_HIGH 40
#define WH_PMODE_BEHAVIOR 44
#define WH_REALMODE_FLAGS 48
#define WH_REAL_MAGIC 52
#define WH_SIGNATURE 56
#define WH_SIZE 60

// Right after the wake-up header (WAKEUP_RESTORE_OFFSET bytes from its
// start): the kernel's copy of its own loaded image, which the wake-up
// code puts back before paging.  The emulator rewrites the image it
// loaded at every reset, a wake-up from S3 included.
#define WAKEUP_RESTORE_OFFSET 64
#define WAKEUP_RESTORE_MAX 256

#ifndef __ASSEMBLER__

#include <tovix/types.h>
#include <tovix/x86/desc.h>

extern "C" {

// Written by the kernel before S3 and read by the wake-up code; inside the
// real-mode copy at real_mode_header->wakeup_header.
struct __attribute__((packed)) wakeup_header {
    u16 video_mode;
    u32 pmode_entry;
    u16 pmode_cs;
    u32 pmode_cr0;
    u32 pmode_cr3;
    u32 pmode_cr4;
    u32 pmode_efer_low;
    u32 pmode_efer_high;
    u64 pmode_gdt;
    u32 pmode_misc_en_low;
    u32 pmode_misc_en_high;
    u32 pmode_behavior;
    u32 realmode_flags;
    u32 real_magic;
    u32 signature;
};
static_assert(sizeof(wakeup_header) == WH_SIZE);
static_assert(__builtin_offsetof(wakeup_header, pmode_entry) == WH_PMODE_ENTRY);
static_assert(__builtin_offsetof(wakeup_header, pmode_cs) == WH_PMODE_CS);
static_assert(__builtin_offsetof(wakeup_header, pmode_cr0) == WH_PMODE_CR0);
static_assert(__builtin_offsetof(wakeup_header, pmode_cr3) == WH_PMODE_CR3);
static_assert(__builtin_offsetof(wakeup_header, pmode_cr4) == WH_PMODE_CR4);
static_assert(__builtin_offsetof(wakeup_header, pmode_efer_low) == WH_PMODE_EFER_LOW);
static_assert(__builtin_offsetof(wakeup_header, pmode_gdt) == WH_PMODE_GDT);
static_assert(__builtin_offsetof(wakeup_header, pmode_misc_en_low) == WH_PMODE_MISC_EN_LOW);
static_assert(__builtin_offsetof(wakeup_header, pmode_behavior) == WH_PMODE_BEHAVIOR);
static_assert(__builtin_offsetof(wakeup_header, realmode_flags) == WH_REALMODE_FLAGS);
static_assert(__builtin_offsetof(wakeup_header, real_magic) == WH_REAL_MAGIC);
static_assert(__builtin_offsetof(wakeup_header, signature) == WH_SIGNATURE);

// One piece of the image: `bytes` (a multiple of 4) copied from physical
// `from` back to physical `to`.
struct wakeup_restore_entry {
    u32 to;
    u32 from;
    u32 bytes;
};
struct wakeup_restore {
    u32 count;
    struct wakeup_restore_entry entry[WAKEUP_RESTORE_MAX];
};
static_assert(sizeof(wakeup_restore) == 4 + WAKEUP_RESTORE_MAX * 12);

// The processor state kept across S3 and hibernation.
struct saved_context {
    u16 es, fs, gs, ss;
    unsigned long cr0, cr2, cr3, cr4;
    u64 misc_enable;
    bool misc_enable_saved;
    struct desc_ptr gdt_desc;
    struct desc_ptr idt;
    u16 ldt;
    u16 tss;
    unsigned long tr;
    unsigned long safety;
    unsigned long return_address;
};

extern struct saved_context saved_context;

// The `realmode_flags` the next S3 passes to the wake-up code.
extern unsigned long acpi_realmode_flags;

// Set while a sleep is prepared; the protected-mode return checks it.
extern unsigned long saved_magic;
extern unsigned long saved_eip;
extern unsigned long saved_idt[2];
extern unsigned long saved_ldt, saved_tss;
extern unsigned long saved_context_esp, saved_context_ebx, saved_context_ebp;
extern unsigned long saved_context_esi, saved_context_edi, saved_context_eflags;

// Also used by hibernation (interrupts off, one CPU online).
void save_processor_state(void);
void restore_processor_state(void);

// Enters S3 and returns after wake-up (or after a failed entry): 0, or
// -EINVAL when the wake-up code in the real-mode copy is not intact.
int x86_acpi_suspend_lowlevel(void);
// What the ACPI glue calls to enter S3.
extern int (*acpi_suspend_lowlevel)(void);
// The kit's sleep-state entry, for the low-level assembly.
int x86_acpi_enter_sleep_state(u8 state);

// The low-level entry (assembly) and the protected-mode return routine
// the wake-up code jumps to.
int do_suspend_lowlevel(void);
void wakeup_pmode_return(void);

// Room for the copy of the kernel image, taken in process context before
// S3 (0 or -ENOMEM), and given back after it.
int x86_s3_image_prepare(void);
void x86_s3_image_release(void);
// Copies the image into that room and arms its restore (the low-level
// entry, just before the sleep).
void x86_s3_save_image(void);

// The wake-up header of the real-mode copy, or NULL without one.
struct wakeup_header *x86_wakeup_header(void);
// The physical address the firmware's waking vector gets (0: none).
unsigned long acpi_get_wakeup_address(void);

// "acpi_sleep=" parsing, exposed so a test can feed it words.
int acpi_sleep_setup(char *str);

} // extern "C"

#endif // __ASSEMBLER__

#ifndef __ASSEMBLER__
// The ACPI glue's sleep switches ("acpi_sleep=" and the DMI quirks).
#define ACPI_SLEEP_OLD_ORDERING 1u
#define ACPI_SLEEP_NVS_NOSAVE 2u
#define ACPI_SLEEP_NVS_NOSAVE_S3 4u
#define ACPI_SLEEP_NOSIGCHECK 8u
extern "C" {
void acpi_nvs_nosave(void);
void acpi_nvs_nosave_s3(void);
void acpi_old_suspend_ordering(void);
void acpi_no_s4_hw_signature(void);
// The switches set so far, ACPI_SLEEP_* bits.
unsigned int acpi_sleep_switches(void);
// The firmware's NVS memory kept across a sleep (the ACPI glue).
int acpi_nvs_register(u64 start, u64 size);
int suspend_nvs_alloc(void);
void suspend_nvs_free(void);
int suspend_nvs_save(void);
void suspend_nvs_restore(void);
}
#endif
