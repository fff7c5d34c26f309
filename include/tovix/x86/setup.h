// Helpers of the architecture's start-up (setup_arch, init.h) that other
// start-up code calls.
#pragma once

#include <tovix/types.h>
#include <tovix/x86/bootparam.h>

// A node of the boot loader's set-up data chain, in physical memory.
struct setup_data {
    u64 next; // physical address of the next node, 0 at the end
    u32 type;
    u32 len;  // bytes of data
    u8 data[];
};
static_assert(sizeof(setup_data) == 16);
#define SETUP_E820_EXT 1
#define SETUP_EFI 4

extern "C" {

// The brk area after the kernel image: page tables and other start-up
// data are carved from it until setup_arch closes it (_brk_start 0).
extern unsigned long _brk_start, _brk_end;
// size bytes of the brk area aligned to align; stops the system when it
// is exhausted or closed.
void *extend_brk(size_t size, size_t align);

// Reserves the extended BIOS data area and the memory below 1 MiB that
// the firmware keeps (from i386_start_kernel).
void reserve_ebda_region(void);

// The legacy I/O ports of a PC (the default reserve_resources), and the
// PC platform's choice: those and the video RAM area.
void reserve_standard_io_resources(void);
void i386_reserve_resources(void);
// The legacy option ROMs below 1 MiB into the resource tree.
void probe_roms(void);

// ---- What setup_arch takes over from the boot loader's record

// The root device the loader named, in the kernel's encoding (major in
// bits 31-20, minor in bits 19-0).
extern u32 ROOT_DEV;
extern struct screen_info screen_info;
struct edid_info {
    u8 dummy[128];
};
extern struct edid_info edid_info;
struct apm_info {
    u8 bios[0x14]; // the loader's APM BIOS record
};
extern struct apm_info apm_info;
struct ist_info {
    u8 data[0x10];
};
extern struct ist_info ist_info;
// The BIOS's system description: model, submodel and BIOS revision.
extern u16 machine_id;
extern u8 machine_submodel_id;
extern u8 BIOS_revision;
extern u16 saved_video_mode;
extern int bootloader_type, bootloader_version;

#define EDDMAXNR 6
#define EDD_MBR_SIG_MAX 16
struct edd_info {
    u8 raw[82]; // one disk's record as the loader filled it
} __packed;
static_assert(sizeof(edd_info) * EDDMAXNR == 0x1ec);
struct edd {
    u32 mbr_signature[EDD_MBR_SIG_MAX];
    struct edd_info edd_info[EDDMAXNR];
    u8 mbr_signature_nr;
    u8 edd_info_nr;
};
extern struct edd edd;

// The image's code, data and BSS in the resource tree.
struct resource;
extern struct resource code_resource, data_resource, bss_resource;

// Bytes from 0 kept from every allocation ("reservelow=", 64 KiB).
extern unsigned long reserve_low;

} // extern "C"
