// Hardware error records as firmware hands them over and as the system
// keeps them: the ACPI generic error status block with its data entries,
// and the UEFI common platform error record (CPER) with its section
// descriptors and the three section bodies the decoder understands.
//
// Every layout is packed and little-endian; GUIDs are 16 bytes in the
// usual mixed-endian order.  The decoders only read the block they are
// given and never allocate, so any context may print.
#pragma once

#include <tovix/types.h>

// A GUID in the byte order records store it.
struct guid_le {
    u8 b[16];
};

#define GUID_LE(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                                            \
    guid_le                                                                                         \
    {                                                                                               \
        {                                                                                           \
            (u8)((a) & 0xff), (u8)(((a) >> 8) & 0xff), (u8)(((a) >> 16) & 0xff), (u8)(((a) >> 24) & 0xff), \
                (u8)((b) & 0xff), (u8)(((b) >> 8) & 0xff), (u8)((c) & 0xff), (u8)(((c) >> 8) & 0xff),     \
                (d0), (d1), (d2), (d3), (d4), (d5), (d6), (d7)                                      \
        }                                                                                           \
    }

// Severities of status blocks, data entries, records and sections.
#define CPER_SEV_RECOVERABLE 0
#define CPER_SEV_FATAL 1
#define CPER_SEV_CORRECTED 2
#define CPER_SEV_INFORMATIONAL 3

// ---- ACPI generic error status block --------------------------------------

struct __attribute__((packed)) acpi_generic_status {
    u32 block_status; // 0: nothing pending
    u32 raw_data_offset;
    u32 raw_data_length;
    u32 data_length; // of the data entries that follow
    u32 error_severity;
};
static_assert(sizeof(acpi_generic_status) == 20);

#define ACPI_HEST_GEN_VALID_FRU_ID 0x01
#define ACPI_HEST_GEN_VALID_FRU_STRING 0x02

struct __attribute__((packed)) acpi_generic_data {
    u8 section_type[16];
    u32 error_severity;
    u16 revision;
    u8 validation_bits;
    u8 flags;
    u32 error_data_length; // of the body that follows
    u8 fru_id[16];
    u8 fru_text[20];
};
static_assert(sizeof(acpi_generic_data) == 64);
static_assert(__builtin_offsetof(acpi_generic_data, error_data_length) == 24);
static_assert(__builtin_offsetof(acpi_generic_data, fru_text) == 44);

// ---- UEFI common platform error record ------------------------------------

#define CPER_SIG_RECORD "CPER"
#define CPER_SIG_SIZE 4
#define CPER_SIG_END 0xffffffffu

#define CPER_VALID_PLATFORM_ID 0x0001
#define CPER_VALID_TIMESTAMP 0x0002
#define CPER_VALID_PARTITION_ID 0x0004

#define CPER_SEC_PRIMARY 0x0001

struct __attribute__((packed)) cper_record_header {
    char signature[CPER_SIG_SIZE];
    u16 revision;
    u32 signature_end;
    u16 section_count;
    u32 error_severity;
    u32 validation_bits;
    u32 record_length; // whole record, this header included
    u64 timestamp;
    guid_le platform_id;
    guid_le partition_id;
    guid_le creator_id;
    guid_le notification_type;
    u64 record_id;
    u32 flags;
    u64 persistence_information;
    u8 reserved[12];
};
static_assert(sizeof(cper_record_header) == 128);
static_assert(__builtin_offsetof(cper_record_header, record_length) == 20);
static_assert(__builtin_offsetof(cper_record_header, creator_id) == 64);
static_assert(__builtin_offsetof(cper_record_header, record_id) == 96);
static_assert(__builtin_offsetof(cper_record_header, persistence_information) == 108);

struct __attribute__((packed)) cper_section_descriptor {
    u32 section_offset; // from the record's start
    u32 section_length;
    u16 revision;
    u8 validation_bits;
    u8 reserved;
    u32 flags;
    guid_le section_type;
    guid_le fru_id;
    u32 section_severity;
    u8 fru_text[20];
};
static_assert(sizeof(cper_section_descriptor) == 72);
static_assert(__builtin_offsetof(cper_section_descriptor, section_severity) == 48);

// Section types the decoder prints.
#define CPER_SEC_PROC_GENERIC \
    GUID_LE(0x9876CCAD, 0x47B4, 0x4BDB, 0xB6, 0x5E, 0x16, 0xF1, 0x93, 0xC4, 0xF3, 0xDB)
#define CPER_SEC_PLATFORM_MEM \
    GUID_LE(0xA5BC1114, 0x6F64, 0x4EDE, 0xB8, 0x63, 0x3E, 0x83, 0xED, 0x7C, 0x83, 0xB1)
#define CPER_SEC_PCIE \
    GUID_LE(0xD995E954, 0xBBC1, 0x430F, 0xAD, 0x91, 0xB4, 0x4D, 0xCB, 0x3C, 0x6F, 0x35)

#define CPER_PROC_VALID_TYPE 0x0001
#define CPER_PROC_VALID_ISA 0x0002
#define CPER_PROC_VALID_ERROR_TYPE 0x0004
#define CPER_PROC_VALID_OPERATION 0x0008
#define CPER_PROC_VALID_FLAGS 0x0010
#define CPER_PROC_VALID_LEVEL 0x0020
#define CPER_PROC_VALID_VERSION 0x0040
#define CPER_PROC_VALID_ID 0x0100
#define CPER_PROC_VALID_TARGET_ADDRESS 0x0200
#define CPER_PROC_VALID_REQUESTOR_ID 0x0400
#define CPER_PROC_VALID_RESPONDER_ID 0x0800
#define CPER_PROC_VALID_IP 0x1000

struct __attribute__((packed)) cper_sec_proc_generic {
    u64 validation_bits;
    u8 proc_type;
    u8 proc_isa;
    u8 proc_error_type;
    u8 operation;
    u8 flags;
    u8 level;
    u16 reserved;
    u64 cpu_version;
    char cpu_brand[128];
    u64 proc_id;
    u64 target_addr;
    u64 requestor_id;
    u64 responder_id;
    u64 ip;
};
static_assert(sizeof(cper_sec_proc_generic) == 192);
static_assert(__builtin_offsetof(cper_sec_proc_generic, proc_id) == 152);

#define CPER_MEM_VALID_ERROR_STATUS 0x0001
#define CPER_MEM_VALID_PA 0x0002
#define CPER_MEM_VALID_PA_MASK 0x0004
#define CPER_MEM_VALID_NODE 0x0008
#define CPER_MEM_VALID_CARD 0x0010
#define CPER_MEM_VALID_MODULE 0x0020
#define CPER_MEM_VALID_BANK 0x0040
#define CPER_MEM_VALID_DEVICE 0x0080
#define CPER_MEM_VALID_ROW 0x0100
#define CPER_MEM_VALID_COLUMN 0x0200
#define CPER_MEM_VALID_BIT_POSITION 0x0400
#define CPER_MEM_VALID_REQUESTOR_ID 0x0800
#define CPER_MEM_VALID_RESPONDER_ID 0x1000
#define CPER_MEM_VALID_TARGET_ID 0x2000
#define CPER_MEM_VALID_ERROR_TYPE 0x4000
#define CPER_MEM_VALID_RANK_NUMBER 0x8000
#define CPER_MEM_VALID_CARD_HANDLE 0x10000
#define CPER_MEM_VALID_MODULE_HANDLE 0x20000

struct __attribute__((packed)) cper_sec_mem_err {
    u64 validation_bits;
    u64 error_status;
    u64 physical_addr;
    u64 physical_addr_mask;
    u16 node;
    u16 card;
    u16 module;
    u16 bank;
    u16 device;
    u16 row;
    u16 column;
    u16 bit_pos;
    u64 requestor_id;
    u64 responder_id;
    u64 target_id;
    u8 error_type;
    u8 reserved;
    u16 rank;
    u16 mem_array_handle;
    u16 mem_dev_handle;
};
static_assert(sizeof(cper_sec_mem_err) == 80);
static_assert(__builtin_offsetof(cper_sec_mem_err, error_type) == 72);

#define CPER_PCIE_VALID_PORT_TYPE 0x0001
#define CPER_PCIE_VALID_VERSION 0x0002
#define CPER_PCIE_VALID_COMMAND_STATUS 0x0004
#define CPER_PCIE_VALID_DEVICE_ID 0x0008
#define CPER_PCIE_VALID_SERIAL_NUMBER 0x0010
#define CPER_PCIE_VALID_BRIDGE_CONTROL_STATUS 0x0020
#define CPER_PCIE_VALID_CAPABILITY 0x0040
#define CPER_PCIE_VALID_AER_INFO 0x0080

struct __attribute__((packed)) cper_sec_pcie {
    u64 validation_bits;
    u32 port_type;
    struct __attribute__((packed)) {
        u8 minor;
        u8 major;
        u8 reserved[2];
    } version;
    u16 command;
    u16 status;
    u32 reserved;
    struct __attribute__((packed)) {
        u16 vendor_id;
        u16 device_id;
        u8 class_code[3];
        u8 function;
        u8 device;
        u16 segment;
        u8 bus;
        u8 secondary_bus;
        u16 slot; // slot number in bits 3-15
        u8 reserved;
    } device_id;
    struct __attribute__((packed)) {
        u32 lower;
        u32 upper;
    } serial_number;
    struct __attribute__((packed)) {
        u16 secondary_status;
        u16 control;
    } bridge;
    u8 capability[60];
    u8 aer_info[96];
};
static_assert(sizeof(cper_sec_pcie) == 208);
static_assert(__builtin_offsetof(cper_sec_pcie, device_id) == 24);
static_assert(__builtin_offsetof(cper_sec_pcie, serial_number) == 40);
static_assert(__builtin_offsetof(cper_sec_pcie, aer_info) == 112);

extern "C" {

extern const char *const cper_severity_strs[4];
extern const char *const cper_proc_error_type_strs[4];
extern const char *const cper_mem_err_type_strs[16];

// 0, or -EINVAL for a status block whose lengths cannot hold together.
int cper_estatus_check_header(const struct acpi_generic_status *estatus);
// The header check, then every data entry must fit the data length exactly.
int cper_estatus_check(const struct acpi_generic_status *estatus);
// A new identifier: the seconds of the boot's first call in the high half,
// a count in the low half.
u64 cper_next_record_id(void);
// The names of the set bits among the first strs_size, several a line.
void cper_print_bits(const char *pfx, unsigned int bits, const char *const strs[], unsigned int strs_size);
void cper_estatus_print(const char *pfx, const struct acpi_generic_status *estatus);
void cper_estatus_print_section(const char *pfx, const struct acpi_generic_data *gdata, int sec_no);

} // extern "C"

inline bool guid_le_equal(const u8 *a, const guid_le &b) { return __builtin_memcmp(a, b.b, 16) == 0; }
