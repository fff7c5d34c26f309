// The boot-time firmware records the EFI entry alone uses: 32-bit firmware,
// every call cdecl with its arguments on the stack, UINTN 32 bits wide and
// 64-bit members aligned to 8.  The runtime side's records live elsewhere;
// these are only what the entry touches before ExitBootServices.
#pragma once
#include <tovix/types.h>

namespace efistub {

using efi_status = u32;
using efi_handle = void *;
using char16 = u16;

constexpr efi_status EFI_SUCCESS = 0;
constexpr efi_status EFI_INVALID_PARAMETER = 0x80000002u;
constexpr efi_status EFI_BUFFER_TOO_SMALL = 0x80000005u;
constexpr efi_status EFI_LOAD_ERROR = 0x80000001u;
constexpr efi_status EFI_OUT_OF_RESOURCES = 0x80000009u;

constexpr bool efi_error(efi_status s) { return (s & 0x80000000u) != 0; }

struct efi_guid {
    u32 a;
    u16 b, c;
    u8 d[8];
};

struct efi_table_header {
    u64 signature;
    u32 revision;
    u32 header_size;
    u32 crc32;
    u32 reserved;
};
static_assert(sizeof(efi_table_header) == 24);

#define EFIAPI __attribute__((cdecl))

struct efi_simple_text_output {
    efi_status (EFIAPI *reset)(efi_simple_text_output *, bool);
    efi_status (EFIAPI *output_string)(efi_simple_text_output *, const char16 *);
};

// AllocatePages' search modes and the memory type our allocations carry.
constexpr u32 EFI_ALLOCATE_ANY_PAGES = 0;
constexpr u32 EFI_ALLOCATE_MAX_ADDRESS = 1;
constexpr u32 EFI_ALLOCATE_ADDRESS = 2;
constexpr u32 EFI_LOADER_DATA = 2;

struct efi_memory_desc {
    u32 type;
    u32 pad;
    u64 phys_addr;
    u64 virt_addr;
    u64 num_pages;
    u64 attribute;
};
static_assert(sizeof(efi_memory_desc) == 40);

struct efi_boot_services {
    efi_table_header hdr;
    void *raise_tpl;
    void *restore_tpl;
    efi_status (EFIAPI *allocate_pages)(u32 type, u32 mem_type, u32 pages, u64 *addr);
    efi_status (EFIAPI *free_pages)(u64 addr, u32 pages);
    efi_status (EFIAPI *get_memory_map)(u32 *map_size, void *map, u32 *key, u32 *desc_size, u32 *desc_version);
    efi_status (EFIAPI *allocate_pool)(u32 mem_type, u32 size, void **buf);
    efi_status (EFIAPI *free_pool)(void *buf);
    void *create_event, *set_timer, *wait_for_event, *signal_event, *close_event, *check_event;
    void *install_protocol_interface, *reinstall_protocol_interface, *uninstall_protocol_interface;
    efi_status (EFIAPI *handle_protocol)(efi_handle, const efi_guid *, void **);
    void *reserved;
    void *register_protocol_notify, *locate_handle, *locate_device_path, *install_configuration_table;
    void *load_image, *start_image, *exit, *unload_image;
    efi_status (EFIAPI *exit_boot_services)(efi_handle, u32 key);
    void *get_next_monotonic_count, *stall, *set_watchdog_timer;
    void *connect_controller, *disconnect_controller;
    void *open_protocol, *close_protocol, *open_protocol_information;
    void *protocols_per_handle, *locate_handle_buffer;
    efi_status (EFIAPI *locate_protocol)(const efi_guid *, void *registration, void **);
};
static_assert(__builtin_offsetof(efi_boot_services, get_memory_map) == 24 + 4 * 4);
static_assert(__builtin_offsetof(efi_boot_services, handle_protocol) == 24 + 16 * 4);
static_assert(__builtin_offsetof(efi_boot_services, exit_boot_services) == 24 + 26 * 4);
static_assert(__builtin_offsetof(efi_boot_services, locate_protocol) == 24 + 37 * 4);

struct efi_system_table {
    efi_table_header hdr;
    char16 *fw_vendor;
    u32 fw_revision;
    efi_handle con_in_handle;
    void *con_in;
    efi_handle con_out_handle;
    efi_simple_text_output *con_out;
    efi_handle stderr_handle;
    void *std_err;
    void *runtime;
    efi_boot_services *boottime;
    u32 nr_tables;
    void *tables;
};
static_assert(__builtin_offsetof(efi_system_table, boottime) == 60);

struct efi_loaded_image {
    u32 revision;
    efi_handle parent;
    efi_system_table *system_table;
    efi_handle device;
    void *file_path;
    void *reserved;
    u32 load_options_size;
    void *load_options;
    void *image_base;
};
static_assert(__builtin_offsetof(efi_loaded_image, image_base) == 32);

struct efi_file {
    u64 revision;
    efi_status (EFIAPI *open)(efi_file *, efi_file **, const char16 *name, u64 mode, u64 attrs);
    efi_status (EFIAPI *close)(efi_file *);
    void *del;
    efi_status (EFIAPI *read)(efi_file *, u32 *size, void *buf);
    void *write;
    efi_status (EFIAPI *get_position)(efi_file *, u64 *pos);
    efi_status (EFIAPI *set_position)(efi_file *, u64 pos);
};
static_assert(__builtin_offsetof(efi_file, read) == 20);
static_assert(__builtin_offsetof(efi_file, set_position) == 32);
constexpr u64 EFI_FILE_MODE_READ = 1;

struct efi_simple_file_system {
    u64 revision;
    efi_status (EFIAPI *open_volume)(efi_simple_file_system *, efi_file **root);
};

struct efi_gop_mode_info {
    u32 version;
    u32 width;
    u32 height;
    u32 pixel_format; // 0 RGB, 1 BGR (8 bits each, reserved byte high), 2 masks, 3 no frame buffer
    u32 red_mask, green_mask, blue_mask, reserved_mask;
    u32 pixels_per_scan_line;
};

struct efi_gop_mode {
    u32 max_mode;
    u32 mode;
    efi_gop_mode_info *info;
    u32 size_of_info;
    u64 frame_buffer_base;
    u32 frame_buffer_size;
};
static_assert(__builtin_offsetof(efi_gop_mode, frame_buffer_base) == 16);

struct efi_gop {
    void *query_mode, *set_mode, *blt;
    efi_gop_mode *mode;
};

inline constexpr efi_guid LOADED_IMAGE_GUID = {0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid SIMPLE_FS_GUID = {0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid GOP_GUID = {0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};

// The boot-protocol page's EFI record at 0x1c0.
struct boot_efi_info {
    char signature[4];
    u32 systab;
    u32 memdesc_size;
    u32 memdesc_version;
    u32 memmap;
    u32 memmap_size;
    u32 systab_hi;
    u32 memmap_hi;
};
static_assert(sizeof(boot_efi_info) == 0x20);

} // namespace efistub
