// What the kernel knows of, and needs from, the EFI firmware that started
// it: the firmware's own records (system table, runtime and boot services
// tables, memory descriptors, configuration tables, times), the kernel's
// `efi` record with the tables' addresses and the runtime-service slots,
// the memory-map lookups, the variable-store check and the EFI clock.
//
// The firmware on this machine is 32-bit: its tables hold 32-bit
// pointers and its functions take every argument on the stack (cdecl),
// so the *_32_t records below are exactly the firmware's bytes.  The
// kernel's own slots in `efi` are native function pointers to wrappers,
// which is what lets a fake firmware stand behind them in tests.
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>

extern "C" {

// ---------------------------------------------------------------- basics
typedef unsigned long efi_status_t;
typedef u8 efi_bool_t;
typedef u16 efi_char16_t; // UCS-2

struct efi_guid_t {
    u8 b[16];
};
static_assert(sizeof(efi_guid_t) == 16);

// A GUID in its textual order a-b-c-d0d1-d2..d7, stored as the firmware
// stores it (the first three groups little-endian).
#define EFI_GUID(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                                         \
    (efi_guid_t{{(u8)((a) & 0xff), (u8)(((a) >> 8) & 0xff), (u8)(((a) >> 16) & 0xff),              \
                 (u8)(((a) >> 24) & 0xff), (u8)((b) & 0xff), (u8)(((b) >> 8) & 0xff),              \
                 (u8)((c) & 0xff), (u8)(((c) >> 8) & 0xff), (d0), (d1), (d2), (d3), (d4), (d5),    \
                 (d6), (d7)}})

int efi_guidcmp(const efi_guid_t &a, const efi_guid_t &b);

// Status values (the high bit marks an error).
constexpr efi_status_t EFI_SUCCESS = 0;
constexpr efi_status_t EFI_LOAD_ERROR = 0x80000001;
constexpr efi_status_t EFI_INVALID_PARAMETER = 0x80000002;
constexpr efi_status_t EFI_UNSUPPORTED = 0x80000003;
constexpr efi_status_t EFI_BAD_BUFFER_SIZE = 0x80000004;
constexpr efi_status_t EFI_BUFFER_TOO_SMALL = 0x80000005;
constexpr efi_status_t EFI_NOT_READY = 0x80000006;
constexpr efi_status_t EFI_DEVICE_ERROR = 0x80000007;
constexpr efi_status_t EFI_WRITE_PROTECTED = 0x80000008;
constexpr efi_status_t EFI_OUT_OF_RESOURCES = 0x80000009;
constexpr efi_status_t EFI_NOT_FOUND = 0x8000000E;
constexpr efi_status_t EFI_ABORTED = 0x80000015;
constexpr efi_status_t EFI_SECURITY_VIOLATION = 0x8000001A;

// Variable attributes.
constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;

// ResetSystem's reset types.
constexpr int EFI_RESET_COLD = 0;
constexpr int EFI_RESET_WARM = 1;
constexpr int EFI_RESET_SHUTDOWN = 2;

// ---------------------------------------------------------------- time
struct efi_time_t {
    u16 year;
    u8 month;
    u8 day;
    u8 hour;
    u8 minute;
    u8 second;
    u8 pad1;
    u32 nanosecond;
    s16 timezone;
    u8 daylight;
    u8 pad2;
};
static_assert(sizeof(efi_time_t) == 16);

struct efi_time_cap_t {
    u32 resolution;
    u32 accuracy;
    u8 sets_to_zero;
};

struct efi_capsule_header_t {
    efi_guid_t guid;
    u32 headersize;
    u32 flags;
    u32 imagesize;
};

// ---------------------------------------------------------------- memory map
constexpr u32 EFI_RESERVED_TYPE = 0;
constexpr u32 EFI_LOADER_CODE = 1;
constexpr u32 EFI_LOADER_DATA = 2;
constexpr u32 EFI_BOOT_SERVICES_CODE = 3;
constexpr u32 EFI_BOOT_SERVICES_DATA = 4;
constexpr u32 EFI_RUNTIME_SERVICES_CODE = 5;
constexpr u32 EFI_RUNTIME_SERVICES_DATA = 6;
constexpr u32 EFI_CONVENTIONAL_MEMORY = 7;
constexpr u32 EFI_UNUSABLE_MEMORY = 8;
constexpr u32 EFI_ACPI_RECLAIM_MEMORY = 9;
constexpr u32 EFI_ACPI_MEMORY_NVS = 10;
constexpr u32 EFI_MEMORY_MAPPED_IO = 11;
constexpr u32 EFI_MEMORY_MAPPED_IO_PORT_SPACE = 12;
constexpr u32 EFI_PAL_CODE = 13;
constexpr u32 EFI_MAX_MEMORY_TYPE = 14;

constexpr u64 EFI_MEMORY_UC = 0x1;
constexpr u64 EFI_MEMORY_WC = 0x2;
constexpr u64 EFI_MEMORY_WT = 0x4;
constexpr u64 EFI_MEMORY_WB = 0x8;
constexpr u64 EFI_MEMORY_UCE = 0x10;
constexpr u64 EFI_MEMORY_WP = 0x1000;
constexpr u64 EFI_MEMORY_RP = 0x2000;
constexpr u64 EFI_MEMORY_XP = 0x4000;
constexpr u64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

constexpr u32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
constexpr unsigned EFI_PAGE_SHIFT = 12;

struct efi_memory_desc_t {
    u32 type;
    u32 pad;
    u64 phys_addr;
    u64 virt_addr;
    u64 num_pages;
    u64 attribute;
};
static_assert(sizeof(efi_memory_desc_t) == 40);

struct efi_memory_map {
    void *phys_map;
    void *map;      // first descriptor (kernel address)
    void *map_end;  // one past the last
    int nr_map;
    unsigned long desc_version;
    unsigned long desc_size; // stride; may exceed sizeof(efi_memory_desc_t)
};

// ---------------------------------------------------------------- firmware tables
struct efi_table_hdr_t {
    u64 signature;
    u32 revision;
    u32 headersize;
    u32 crc32;
    u32 reserved;
};
static_assert(sizeof(efi_table_hdr_t) == 24);

constexpr u64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;   // "IBI SYST"
constexpr u64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull; // "RUNTSERV"
constexpr u64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;   // "BOOTSERV"

struct efi_system_table_32_t {
    efi_table_hdr_t hdr;
    u32 fw_vendor; // physical address of a UCS-2 string
    u32 fw_revision;
    u32 con_in_handle;
    u32 con_in;
    u32 con_out_handle;
    u32 con_out;
    u32 stderr_handle;
    u32 stderr;
    u32 runtime;
    u32 boottime;
    u32 nr_tables;
    u32 tables;
};
static_assert(sizeof(efi_system_table_32_t) == 72);

// The runtime-services table: 32-bit function addresses.
struct efi_runtime_services_32_t {
    efi_table_hdr_t hdr;
    u32 get_time;
    u32 set_time;
    u32 get_wakeup_time;
    u32 set_wakeup_time;
    u32 set_virtual_address_map;
    u32 convert_pointer;
    u32 get_variable;
    u32 get_next_variable;
    u32 set_variable;
    u32 get_next_high_mono_count;
    u32 reset_system;
    u32 update_capsule;
    u32 query_capsule_caps;
    u32 query_variable_info;
};
static_assert(sizeof(efi_runtime_services_32_t) == 24 + 14 * 4);

// The boot-services table (for the EFI entry; gone after ExitBootServices).
struct efi_boot_services_32_t {
    efi_table_hdr_t hdr;
    u32 raise_tpl;
    u32 restore_tpl;
    u32 allocate_pages;
    u32 free_pages;
    u32 get_memory_map;
    u32 allocate_pool;
    u32 free_pool;
    u32 create_event;
    u32 set_timer;
    u32 wait_for_event;
    u32 signal_event;
    u32 close_event;
    u32 check_event;
    u32 install_protocol_interface;
    u32 reinstall_protocol_interface;
    u32 uninstall_protocol_interface;
    u32 handle_protocol;
    u32 reserved;
    u32 register_protocol_notify;
    u32 locate_handle;
    u32 locate_device_path;
    u32 install_configuration_table;
    u32 load_image;
    u32 start_image;
    u32 exit;
    u32 unload_image;
    u32 exit_boot_services;
    u32 get_next_monotonic_count;
    u32 stall;
    u32 set_watchdog_timer;
    u32 connect_controller;
    u32 disconnect_controller;
    u32 open_protocol;
    u32 close_protocol;
    u32 open_protocol_information;
    u32 protocols_per_handle;
    u32 locate_handle_buffer;
    u32 locate_protocol;
    u32 install_multiple_protocol_interfaces;
    u32 uninstall_multiple_protocol_interfaces;
    u32 calculate_crc32;
    u32 copy_mem;
    u32 set_mem;
    u32 create_event_ex;
};
static_assert(sizeof(efi_boot_services_32_t) == 24 + 44 * 4);

struct __packed efi_config_table_32_t {
    efi_guid_t guid;
    u32 table;
};
static_assert(sizeof(efi_config_table_32_t) == 20);

struct __packed efi_config_table_64_t {
    efi_guid_t guid;
    u64 table;
};
static_assert(sizeof(efi_config_table_64_t) == 24);

// The boot protocol's efi_info block (boot_params 0x1c0, 32 bytes).
struct efi_info {
    u32 efi_loader_signature; // "EL32" or "EL64"
    u32 efi_systab;
    u32 efi_memdesc_size;
    u32 efi_memdesc_version;
    u32 efi_memmap;
    u32 efi_memmap_size;
    u32 efi_systab_hi;
    u32 efi_memmap_hi;
};
static_assert(sizeof(efi_info) == 32);

// Configuration-table GUIDs.
#define ACPI_20_TABLE_GUID EFI_GUID(0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81)
#define ACPI_TABLE_GUID EFI_GUID(0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define HCDP_TABLE_GUID EFI_GUID(0xf951938d, 0x620b, 0x42ef, 0x82, 0x79, 0xa8, 0x4b, 0x79, 0x61, 0x78, 0x98)
#define MPS_TABLE_GUID EFI_GUID(0xeb9d2d2f, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define SAL_SYSTEM_TABLE_GUID EFI_GUID(0xeb9d2d32, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define SMBIOS_TABLE_GUID EFI_GUID(0xeb9d2d31, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define UGA_IO_PROTOCOL_GUID EFI_GUID(0x61a4d49e, 0x6f68, 0x4f1b, 0xb9, 0x22, 0xa8, 0x6e, 0xed, 0x0b, 0x07, 0xa2)
#define NULL_GUID EFI_GUID(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)

// ---------------------------------------------------------------- service types
typedef efi_status_t efi_get_time_t(efi_time_t *tm, efi_time_cap_t *tc);
typedef efi_status_t efi_set_time_t(efi_time_t *tm);
typedef efi_status_t efi_get_wakeup_time_t(efi_bool_t *enabled, efi_bool_t *pending, efi_time_t *tm);
typedef efi_status_t efi_set_wakeup_time_t(efi_bool_t enabled, efi_time_t *tm);
typedef efi_status_t efi_get_variable_t(efi_char16_t *name, efi_guid_t *vendor, u32 *attr,
                                        unsigned long *data_size, void *data);
typedef efi_status_t efi_get_next_variable_t(unsigned long *name_size, efi_char16_t *name,
                                             efi_guid_t *vendor);
typedef efi_status_t efi_set_variable_t(efi_char16_t *name, efi_guid_t *vendor, u32 attr,
                                        unsigned long data_size, void *data);
typedef efi_status_t efi_get_next_high_mono_count_t(u32 *count);
typedef void efi_reset_system_t(int reset_type, efi_status_t status, unsigned long data_size,
                                efi_char16_t *data);
typedef efi_status_t efi_set_virtual_address_map_t(unsigned long memory_map_size,
                                                   unsigned long descriptor_size,
                                                   u32 descriptor_version,
                                                   efi_memory_desc_t *virtual_map);
typedef efi_status_t efi_query_variable_info_t(u32 attr, u64 *storage_space, u64 *remaining_space,
                                               u64 *max_variable_size);
typedef efi_status_t efi_update_capsule_t(efi_capsule_header_t **capsules, unsigned long count,
                                          unsigned long sg_list);
typedef efi_status_t efi_query_capsule_caps_t(efi_capsule_header_t **capsules, unsigned long count,
                                              u64 *max_size, int *reset_type);
// The variable library's back-end check before a write (data plus name).
typedef efi_status_t efi_query_variable_store_t(u32 attributes, unsigned long size);

// ---------------------------------------------------------------- the kernel's record
constexpr unsigned long EFI_INVALID_TABLE_ADDR = ~0ul;

// Bits of efi.flags.
constexpr int EFI_BOOT = 0;            // booted by EFI firmware
constexpr int EFI_SYSTEM_TABLES = 1;   // system table mapped and checked
constexpr int EFI_CONFIG_TABLES = 2;   // configuration tables parsed
constexpr int EFI_RUNTIME_SERVICES = 3; // runtime services usable
constexpr int EFI_MEMMAP = 4;          // memory map available
constexpr int EFI_64BIT = 5;           // the firmware is 64-bit

struct efi {
    efi_system_table_32_t *systab;
    unsigned int runtime_version;
    unsigned long mps;
    unsigned long acpi;
    unsigned long acpi20;
    unsigned long smbios;
    unsigned long sal_systab;
    unsigned long boot_info;
    unsigned long hcdp;
    unsigned long uga;
    unsigned long uv_systab;
    unsigned long fw_vendor;
    unsigned long runtime;
    unsigned long config_table;
    efi_get_time_t *get_time;
    efi_set_time_t *set_time;
    efi_get_wakeup_time_t *get_wakeup_time;
    efi_set_wakeup_time_t *set_wakeup_time;
    efi_get_variable_t *get_variable;
    efi_get_next_variable_t *get_next_variable;
    efi_set_variable_t *set_variable;
    efi_query_variable_info_t *query_variable_info;
    efi_update_capsule_t *update_capsule;
    efi_query_capsule_caps_t *query_capsule_caps;
    efi_get_next_high_mono_count_t *get_next_high_mono_count;
    efi_reset_system_t *reset_system;
    efi_set_virtual_address_map_t *set_virtual_address_map;
    struct efi_memory_map *memmap;
    unsigned long flags;
};
extern struct efi efi;

// Whether a flag of efi.flags is set (false for every bit when the
// machine did not start from EFI).
bool efi_enabled(int feature);
void efi_set_flag(int feature);
void efi_clear_flag(int feature);

// Memory-map walk: `md` runs over the descriptors at their stride.
#define for_each_efi_memory_desc(m, md)                                                            \
    for (efi_memory_desc_t *md = static_cast<efi_memory_desc_t *>((m)->map);                       \
         (void *)md < (m)->map_end;                                                                \
         md = reinterpret_cast<efi_memory_desc_t *>(reinterpret_cast<char *>(md) + (m)->desc_size))

// ---------------------------------------------------------------- configuration tables
struct efi_config_table_type_t {
    efi_guid_t guid;
    const char *name;
    unsigned long *ptr;
};

// The table scan over a system table whose configuration array is
// already mapped at `tables` (count entries of `sz` bytes).  0 or
// -EINVAL (an address above 4 GiB from 64-bit firmware).
int efi_config_parse_tables(const void *tables, int count, int sz,
                            const efi_config_table_type_t *arch_tables);
int efi_config_init(const efi_config_table_type_t *arch_tables);

// ---------------------------------------------------------------- start-up (x86)
void efi_memblock_x86_reserve_range(void);
void parse_efi_setup(u64 phys_addr, u32 data_len);
void efi_init(void);
void efi_reserve_boot_services(void);
void efi_apply_memmap_quirks(void);
void efi_enter_virtual_mode(void);
void efi_late_init(void);
void efi_free_boot_services(void);
int efi_setup_page_tables(void);
void efi_sync_low_kernel_mappings(void);
void efi_cleanup_page_tables(void);

// Physical-mode firmware call (start-up only, between prelog and epilog).
void efi_call_phys_prelog(void);
void efi_call_phys_epilog(void);
efi_status_t efi_call_phys(void *fn, ...);

struct timespec;

// ---------------------------------------------------------------- runtime glue
// Minimum free space kept in the variable store.
constexpr unsigned long EFI_MIN_RESERVE = 5120;
extern bool efi_no_storage_paranoia;

efi_status_t efi_query_variable_store(u32 attributes, unsigned long size);
int efi_set_rtc_mmss(const struct timespec *now);
void efi_get_time(struct timespec *now);
u32 efi_mem_type(unsigned long phys_addr);
u64 efi_mem_attributes(unsigned long phys_addr);
void efi_memory_uc(u64 addr, unsigned long size);

// Fill the service slots of `efi` with the wrappers over `rt`, the
// runtime-services table as the kernel can reach it.
void efi_native_runtime_setup(efi_runtime_services_32_t *rt);

// ---------------------------------------------------------------- runtime map
int efi_runtime_map_setup(void *map, int nr_entries, u32 desc_size);
struct kobject;
int efi_runtime_map_init(struct kobject *efi_kobj);
extern struct kobject *efi_kobj;

// The early console on the EFI frame buffer.
struct console;
extern struct console early_efi_console;

} // extern "C"
