// ACPI platform error interfaces: the serialization-instruction
// interpreter every APEI table runs through, validated register access,
// the claiming of APEI register ranges, the hardware error source table
// (HEST) and the error record store (ERST).
//
// The interpreter keeps all its state in the caller's context and is
// re-entrant; serialising a firmware interface is its user's job.  The
// resource bookkeeping changes only while the APEI users start up.
#pragma once

#include <tovix/acpi/actbl.h>
#include <tovix/list.h>
#include <tovix/types.h>

// ---- serialization instructions --------------------------------------------

// One instruction of an action table, as firmware lays it out.
struct __attribute__((packed)) acpi_whea_header {
    u8 action;
    u8 instruction;
    u8 flags;
    u8 reserved;
    acpi_generic_address register_region;
    u64 value;
    u64 mask;
};
static_assert(sizeof(acpi_whea_header) == 32);
static_assert(__builtin_offsetof(acpi_whea_header, value) == 16);

#define APEI_EXEC_PRESERVE_REGISTER 0x01 // entry flag: keep the bits outside the mask

struct apei_exec_context;
using apei_exec_ins_func_t = int (*)(struct apei_exec_context *ctx, struct acpi_whea_header *entry);

// The instruction accesses its register: validated, mapped and claimed.
#define APEI_EXEC_INS_ACCESS_REGISTER 0x0001

struct apei_exec_ins_type {
    u32 flags;
    apei_exec_ins_func_t run; // <0 error, 0 advance, 1 ip already set
};

#define APEI_EXEC_SET_IP 1

struct apei_exec_context {
    u32 ip;
    u64 value;
    u64 var1;
    u64 var2;
    u64 src_base;
    u64 dst_base;
    struct apei_exec_ins_type *ins_table;
    u32 instructions;
    struct acpi_whea_header *action_table;
    u32 entries;
};

// Disjoint, non-touching ranges; `end` is exclusive.
struct apei_res {
    struct list_head list;
    unsigned long start;
    unsigned long end;
};

struct apei_resources {
    struct list_head iomem;
    struct list_head ioport;
};

static inline void apei_resources_init(struct apei_resources *resources)
{
    INIT_LIST_HEAD(&resources->iomem);
    INIT_LIST_HEAD(&resources->ioport);
}

using apei_exec_entry_func_t = int (*)(struct apei_exec_context *ctx, struct acpi_whea_header *entry,
                                       void *data);

struct dentry;

extern "C" {

void apei_exec_ctx_init(struct apei_exec_context *ctx, struct apei_exec_ins_type *ins_table, u32 instructions,
                        struct acpi_whea_header *action_table, u32 entries);

int __apei_exec_run(struct apei_exec_context *ctx, u8 action, bool optional);

int __apei_exec_read_register(struct acpi_whea_header *entry, u64 *val);
int __apei_exec_write_register(struct acpi_whea_header *entry, u64 val);
int apei_exec_read_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_read_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_write_register(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_write_register_value(struct apei_exec_context *ctx, struct acpi_whea_header *entry);
int apei_exec_noop(struct apei_exec_context *ctx, struct acpi_whea_header *entry);

// -EINVAL (with its firmware-bug line) for an address APEI cannot use;
// else the address and the access width in bits the register needs.
int apei_check_gar(struct acpi_generic_address *reg, u64 *paddr, u32 *access_bit_width);
int apei_read(u64 *val, struct acpi_generic_address *reg);
int apei_write(u64 val, struct acpi_generic_address *reg);
int apei_map_generic_address(struct acpi_generic_address *reg);
void apei_unmap_generic_address(struct acpi_generic_address *reg);

int apei_exec_for_each_entry(struct apei_exec_context *ctx, apei_exec_entry_func_t func, void *data, int *end);
int apei_exec_pre_map_gars(struct apei_exec_context *ctx);
int apei_exec_post_unmap_gars(struct apei_exec_context *ctx);
int apei_exec_collect_resources(struct apei_exec_context *ctx, struct apei_resources *resources);

int apei_resources_add(struct apei_resources *resources, unsigned long start, unsigned long size, bool iomem);
int apei_resources_sub(struct apei_resources *resources1, struct apei_resources *resources2);
void apei_resources_fini(struct apei_resources *resources);
int apei_resources_request(struct apei_resources *resources, const char *desc);
int apei_resources_release(struct apei_resources *resources);

struct dentry *apei_get_debugfs_dir(void);
int apei_osc_setup(void);

} // extern "C"

static inline int apei_exec_run(struct apei_exec_context *ctx, u8 action)
{
    return __apei_exec_run(ctx, action, false);
}
static inline int apei_exec_run_optional(struct apei_exec_context *ctx, u8 action)
{
    return __apei_exec_run(ctx, action, true);
}

// ---- hardware error source table ----------------------------------------

#define ACPI_SIG_HEST "HEST"
#define ACPI_SIG_ERST "ERST"
#define ACPI_SIG_BERT "BERT"

struct __attribute__((packed)) acpi_table_hest {
    acpi_table_header header;
    u32 error_source_count;
};
static_assert(sizeof(acpi_table_hest) == 40);

struct __attribute__((packed)) acpi_hest_header {
    u16 type;
    u16 source_id;
};

enum acpi_hest_types {
    ACPI_HEST_TYPE_IA32_CHECK = 0,
    ACPI_HEST_TYPE_IA32_CORRECTED_CHECK = 1,
    ACPI_HEST_TYPE_IA32_NMI = 2,
    ACPI_HEST_TYPE_NOT_USED3 = 3,
    ACPI_HEST_TYPE_NOT_USED4 = 4,
    ACPI_HEST_TYPE_NOT_USED5 = 5,
    ACPI_HEST_TYPE_AER_ROOT_PORT = 6,
    ACPI_HEST_TYPE_AER_ENDPOINT = 7,
    ACPI_HEST_TYPE_AER_BRIDGE = 8,
    ACPI_HEST_TYPE_GENERIC_ERROR = 9,
    ACPI_HEST_TYPE_RESERVED = 10,
};

enum acpi_hest_notify_types {
    ACPI_HEST_NOTIFY_POLLED = 0,
    ACPI_HEST_NOTIFY_EXTERNAL = 1,
    ACPI_HEST_NOTIFY_LOCAL = 2,
    ACPI_HEST_NOTIFY_SCI = 3,
    ACPI_HEST_NOTIFY_NMI = 4,
    ACPI_HEST_NOTIFY_CMCI = 5,
    ACPI_HEST_NOTIFY_MCE = 6,
};

struct __attribute__((packed)) acpi_hest_notify {
    u8 type;
    u8 length;
    u16 config_write_enable;
    u32 poll_interval; // ms
    u32 vector;        // GSI of an external source
    u32 polling_threshold_value;
    u32 polling_threshold_window;
    u32 error_threshold_value;
    u32 error_threshold_window;
};
static_assert(sizeof(acpi_hest_notify) == 28);

struct __attribute__((packed)) acpi_hest_ia_error_bank {
    u8 bank_number;
    u8 clear_status_on_init;
    u8 status_format;
    u8 reserved;
    u32 control_register;
    u64 control_data;
    u32 status_register;
    u32 address_register;
    u32 misc_register;
};
static_assert(sizeof(acpi_hest_ia_error_bank) == 28);

#define ACPI_HEST_FIRMWARE_FIRST 0x01

struct __attribute__((packed)) acpi_hest_ia_corrected {
    acpi_hest_header header;
    u16 reserved1;
    u8 flags;
    u8 enabled;
    u32 records_to_preallocate;
    u32 max_sections_per_record;
    acpi_hest_notify notify;
    u8 num_hardware_banks;
    u8 reserved2[3];
};
static_assert(sizeof(acpi_hest_ia_corrected) == 48);

struct __attribute__((packed)) acpi_hest_generic {
    acpi_hest_header header;
    u16 related_source_id;
    u8 reserved;
    u8 enabled;
    u32 records_to_preallocate;
    u32 max_sections_per_record;
    u32 max_raw_data_length;
    acpi_generic_address error_status_address;
    acpi_hest_notify notify;
    u32 error_block_length;
};
static_assert(sizeof(acpi_hest_generic) == 64);
static_assert(__builtin_offsetof(acpi_hest_generic, error_status_address) == 20);
static_assert(__builtin_offsetof(acpi_hest_generic, notify) == 32);

using apei_hest_func_t = int (*)(struct acpi_hest_header *hest_hdr, void *data);

extern "C" {

extern bool hest_disable;
// Set outside the error layer; keeps corrected-error banks with the OS.
extern int acpi_disable_cmcff;

int apei_hest_parse(apei_hest_func_t func, void *data);
void acpi_hest_init(void);
// Whether acpi_hest_init found and kept a table.
bool apei_hest_loaded(void);
// The walk over a table given by the caller (the loaded one above).
int apei_hest_walk(const struct acpi_table_hest *table, apei_hest_func_t func, void *data);

} // extern "C"

// ---- error record store ---------------------------------------------------

struct __attribute__((packed)) acpi_table_erst {
    acpi_table_header header;
    u32 header_length;
    u32 reserved;
    u32 entries;
};
static_assert(sizeof(acpi_table_erst) == 48);

enum acpi_erst_actions {
    ACPI_ERST_BEGIN_WRITE = 0,
    ACPI_ERST_BEGIN_READ = 1,
    ACPI_ERST_BEGIN_CLEAR = 2,
    ACPI_ERST_END = 3,
    ACPI_ERST_SET_RECORD_OFFSET = 4,
    ACPI_ERST_EXECUTE_OPERATION = 5,
    ACPI_ERST_CHECK_BUSY_STATUS = 6,
    ACPI_ERST_GET_COMMAND_STATUS = 7,
    ACPI_ERST_GET_RECORD_ID = 8,
    ACPI_ERST_SET_RECORD_ID = 9,
    ACPI_ERST_GET_RECORD_COUNT = 10,
    ACPI_ERST_BEGIN_DUMMY_WRIITE = 11,
    ACPI_ERST_NOT_USED = 12,
    ACPI_ERST_GET_ERROR_RANGE = 13,
    ACPI_ERST_GET_ERROR_LENGTH = 14,
    ACPI_ERST_GET_ERROR_ATTRIBUTES = 15,
    ACPI_ERST_ACTION_RESERVED = 16,
};

enum acpi_erst_instructions {
    ACPI_ERST_READ_REGISTER = 0,
    ACPI_ERST_READ_REGISTER_VALUE = 1,
    ACPI_ERST_WRITE_REGISTER = 2,
    ACPI_ERST_WRITE_REGISTER_VALUE = 3,
    ACPI_ERST_NOOP = 4,
    ACPI_ERST_LOAD_VAR1 = 5,
    ACPI_ERST_LOAD_VAR2 = 6,
    ACPI_ERST_STORE_VAR1 = 7,
    ACPI_ERST_ADD = 8,
    ACPI_ERST_SUBTRACT = 9,
    ACPI_ERST_ADD_VALUE = 10,
    ACPI_ERST_SUBTRACT_VALUE = 11,
    ACPI_ERST_STALL = 12,
    ACPI_ERST_STALL_WHILE_TRUE = 13,
    ACPI_ERST_SKIP_NEXT_IF_TRUE = 14,
    ACPI_ERST_GOTO = 15,
    ACPI_ERST_SET_SRC_ADDRESS_BASE = 16,
    ACPI_ERST_SET_DST_ADDRESS_BASE = 17,
    ACPI_ERST_MOVE_DATA = 18,
    ACPI_ERST_INSTRUCTION_RESERVED = 19,
};

// Command status the firmware reports for an operation.
#define ERST_STATUS_SUCCESS 0x0
#define ERST_STATUS_NOT_ENOUGH_SPACE 0x1
#define ERST_STATUS_HARDWARE_NOT_AVAILABLE 0x2
#define ERST_STATUS_FAILED 0x3
#define ERST_STATUS_RECORD_STORE_EMPTY 0x4
#define ERST_STATUS_RECORD_NOT_FOUND 0x5

#define ERST_RANGE_RESERVED 0x0001
#define ERST_RANGE_NVRAM 0x0002
#define ERST_RANGE_SLOW 0x0004

// The identifier no record has: the end of a walk, a deleted cache slot.
#define APEI_ERST_INVALID_RECORD_ID 0xffffffffffffffffULL

struct cper_record_header;

extern "C" {

extern int erst_disable;

// The table's own consistency: 0 or -EINVAL.
int erst_check_table(const struct acpi_table_erst *erst_tab);

int erst_write(const struct cper_record_header *record);
ssize_t erst_read(u64 record_id, struct cper_record_header *record, size_t buflen);
int erst_clear(u64 record_id);
ssize_t erst_get_record_count(void);
int erst_get_record_id_begin(int *pos);
int erst_get_record_id_next(int *pos, u64 *record_id);
void erst_get_record_id_end(void);

} // extern "C"
