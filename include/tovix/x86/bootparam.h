// The x86 boot protocol record handed over by the boot loader: one 4096-byte
// page.  Only offsets are fixed by the protocol; every field used here has a
// static_assert on its offset.
#pragma once

#define BOOT_PARAMS_SIZE 4096
#define COMMAND_LINE_SIZE 2048
#define E820MAX 128

// Offsets for assembly.
#define BP_loadflags 0x211
#define BP_cmd_line_ptr 0x228
#define KEEP_SEGMENTS (1 << 6)

#ifndef __ASSEMBLY__
#include <tovix/types.h>

struct screen_info {
    u8 orig_x;               // 0x00
    u8 orig_y;               // 0x01
    u16 ext_mem_k;           // 0x02
    u16 orig_video_page;     // 0x04
    u8 orig_video_mode;      // 0x06
    u8 orig_video_cols;      // 0x07
    u8 flags;                // 0x08
    u8 unused2;              // 0x09
    u16 orig_video_ega_bx;   // 0x0a
    u16 unused3;             // 0x0c
    u8 orig_video_lines;     // 0x0e
    u8 orig_video_isVGA;     // 0x0f
    u16 orig_video_points;   // 0x10
    u16 lfb_width;           // 0x12
    u16 lfb_height;          // 0x14
    u16 lfb_depth;           // 0x16
    u32 lfb_base;            // 0x18
    u32 lfb_size;            // 0x1c
    u16 cl_magic, cl_offset; // 0x20
    u16 lfb_linelength;      // 0x24
    u8 red_size;             // 0x26
    u8 red_pos;
    u8 green_size;
    u8 green_pos;
    u8 blue_size;
    u8 blue_pos;
    u8 rsvd_size;
    u8 rsvd_pos;
    u16 vesapm_seg;          // 0x2e
    u16 vesapm_off;          // 0x30
    u16 pages;               // 0x32
    u16 vesa_attributes;     // 0x34
    u32 capabilities;        // 0x36
    u8 _reserved[6];         // 0x3a
} __packed;
static_assert(sizeof(screen_info) == 0x40);
static_assert(offsetof(screen_info, ext_mem_k) == 0x02);
static_assert(offsetof(screen_info, orig_video_isVGA) == 0x0f);
static_assert(offsetof(screen_info, lfb_linelength) == 0x24);

#define VIDEO_TYPE_VGAC 0x22
#define VIDEO_TYPE_VLFB 0x23 // VESA linear frame buffer
#define VIDEO_TYPE_EFI 0x70  // EFI frame buffer

struct setup_header {
    u8 setup_sects;          // 0x1f1
    u16 root_flags;          // 0x1f2
    u32 syssize;             // 0x1f4
    u16 ram_size;            // 0x1f8
    u16 vid_mode;            // 0x1fa
    u16 root_dev;            // 0x1fc
    u16 boot_flag;           // 0x1fe
    u16 jump;                // 0x200
    u32 header;              // 0x202
    u16 version;             // 0x206
    u32 realmode_swtch;      // 0x208
    u16 start_sys;           // 0x20c
    u16 kernel_version;      // 0x20e
    u8 type_of_loader;       // 0x210
    u8 loadflags;            // 0x211
    u16 setup_move_size;     // 0x212
    u32 code32_start;        // 0x214
    u32 ramdisk_image;       // 0x218
    u32 ramdisk_size;        // 0x21c
    u32 bootsect_kludge;     // 0x220
    u16 heap_end_ptr;        // 0x224
    u8 ext_loader_ver;       // 0x226
    u8 ext_loader_type;      // 0x227
    u32 cmd_line_ptr;        // 0x228
    u32 initrd_addr_max;     // 0x22c
    u32 kernel_alignment;    // 0x230
    u8 relocatable_kernel;   // 0x234
    u8 min_alignment;        // 0x235
    u16 xloadflags;          // 0x236
    u32 cmdline_size;        // 0x238
    u32 hardware_subarch;    // 0x23c
    u64 hardware_subarch_data; // 0x240
    u32 payload_offset;      // 0x248
    u32 payload_length;      // 0x24c
    u64 setup_data;          // 0x250
    u64 pref_address;        // 0x258
    u32 init_size;           // 0x260
    u32 handover_offset;     // 0x264
} __packed;

struct e820entry {
    u64 addr;
    u64 size;
    u32 type;
} __packed;
static_assert(sizeof(e820entry) == 20);

#define E820_RAM 1
#define E820_RESERVED 2
#define E820_ACPI 3
#define E820_NVS 4
#define E820_UNUSABLE 5

struct boot_params {
    struct screen_info screen_info; // 0x000
    u8 apm_bios_info[0x14];      // 0x040
    u8 _pad2[4];                 // 0x054
    u64 tboot_addr;              // 0x058
    u8 ist_info[0x10];           // 0x060
    u8 _pad3[16];                // 0x070
    u8 hd0_info[16];             // 0x080
    u8 hd1_info[16];             // 0x090
    u8 sys_desc_table[0x10];     // 0x0a0
    u8 olpc_ofw_header[0x10];    // 0x0b0
    u32 ext_ramdisk_image;       // 0x0c0
    u32 ext_ramdisk_size;        // 0x0c4
    u32 ext_cmd_line_ptr;        // 0x0c8
    u8 _pad4[116];               // 0x0cc
    u8 edid_info[0x80];          // 0x140
    u8 efi_info[0x20];           // 0x1c0
    u32 alt_mem_k;               // 0x1e0
    u32 scratch;                 // 0x1e4
    u8 e820_entries;             // 0x1e8
    u8 eddbuf_entries;           // 0x1e9
    u8 edd_mbr_sig_buf_entries;  // 0x1ea
    u8 kbd_status;               // 0x1eb
    u8 _pad5[3];                 // 0x1ec
    u8 sentinel;                 // 0x1ef
    u8 _pad6[1];                 // 0x1f0
    setup_header hdr;            // 0x1f1
    u8 _pad7[0x290 - 0x1f1 - sizeof(setup_header)];
    u32 edd_mbr_sig_buffer[16];  // 0x290
    e820entry e820_map[E820MAX]; // 0x2d0
    u8 _pad8[48];                // 0xcd0
    u8 eddbuf[0x1ec];            // 0xd00
    u8 _pad9[276];               // 0xeec
} __packed;

static_assert(sizeof(boot_params) == BOOT_PARAMS_SIZE);
static_assert(offsetof(boot_params, ext_ramdisk_image) == 0x0c0);
static_assert(offsetof(boot_params, edid_info) == 0x140);
static_assert(offsetof(boot_params, alt_mem_k) == 0x1e0);
static_assert(offsetof(boot_params, e820_entries) == 0x1e8);
static_assert(offsetof(boot_params, kbd_status) == 0x1eb);
static_assert(offsetof(boot_params, sentinel) == 0x1ef);
static_assert(offsetof(boot_params, hdr) == 0x1f1);
static_assert(offsetof(boot_params, hdr.root_flags) == 0x1f2);
static_assert(offsetof(boot_params, hdr.type_of_loader) == 0x210);
static_assert(offsetof(boot_params, hdr.loadflags) == BP_loadflags);
static_assert(offsetof(boot_params, hdr.ramdisk_image) == 0x218);
static_assert(offsetof(boot_params, hdr.ramdisk_size) == 0x21c);
static_assert(offsetof(boot_params, hdr.cmd_line_ptr) == BP_cmd_line_ptr);
static_assert(offsetof(boot_params, hdr.hardware_subarch) == 0x23c);
static_assert(offsetof(boot_params, hdr.setup_data) == 0x250);
static_assert(offsetof(boot_params, _pad7) == 0x268);
static_assert(offsetof(boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(offsetof(boot_params, e820_map) == 0x2d0);
static_assert(offsetof(boot_params, _pad8) == 0xcd0);
static_assert(offsetof(boot_params, eddbuf) == 0xd00);
static_assert(offsetof(boot_params, _pad9) == 0xeec);

extern "C" {
extern struct boot_params boot_params;
extern char boot_command_line[COMMAND_LINE_SIZE];
}
#endif
