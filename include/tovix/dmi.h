// The machine's identity from the firmware's SMBIOS/DMI structure table.
//
// At start-up dmi_scan_machine finds the table in the BIOS area, copies
// the BIOS, system, board and chassis strings into dmi_ident and records
// on-board devices, OEM strings and the IPMI controller in dmi_devices.
// Quirk tables elsewhere ask about the machine through dmi_system_id
// lists.  The table itself stays in firmware memory; dmi_walk maps it
// again for the sysfs views.
//
// A field of a structure counts only when its bytes lie wholly inside
// the structure's formatted area (its `length`): firmware of an older
// SMBIOS revision writes shorter structures, and the bytes after the
// formatted area are the string set, not the field.
#pragma once

#include <tovix/list.h>
#include <tovix/types.h>

enum dmi_field {
    DMI_NONE = 0,
    DMI_BIOS_VENDOR,
    DMI_BIOS_VERSION,
    DMI_BIOS_DATE,
    DMI_SYS_VENDOR,
    DMI_PRODUCT_NAME,
    DMI_PRODUCT_VERSION,
    DMI_PRODUCT_SERIAL,
    DMI_PRODUCT_UUID,
    DMI_BOARD_VENDOR,
    DMI_BOARD_NAME,
    DMI_BOARD_VERSION,
    DMI_BOARD_SERIAL,
    DMI_BOARD_ASSET_TAG,
    DMI_CHASSIS_VENDOR,
    DMI_CHASSIS_TYPE,
    DMI_CHASSIS_VERSION,
    DMI_CHASSIS_SERIAL,
    DMI_CHASSIS_ASSET_TAG,
    DMI_STRING_MAX,
};

enum dmi_entry_type {
    DMI_ENTRY_BIOS = 0,
    DMI_ENTRY_SYSTEM = 1,
    DMI_ENTRY_BASEBOARD = 2,
    DMI_ENTRY_CHASSIS = 3,
    DMI_ENTRY_ONBOARD_DEVICE = 10,
    DMI_ENTRY_OEMSTRINGS = 11,
    DMI_ENTRY_SYSTEM_EVENT_LOG = 15,
    DMI_ENTRY_MEM_DEVICE = 17,
    DMI_ENTRY_IPMI_DEV = 38,
    DMI_ENTRY_ONBOARD_DEV_EXT = 41,
    DMI_ENTRY_END_OF_TABLE = 127,
};

enum dmi_device_type {
    DMI_DEV_TYPE_ANY = 0,
    DMI_DEV_TYPE_OTHER = 1,
    DMI_DEV_TYPE_UNKNOWN = 2,
    DMI_DEV_TYPE_VIDEO = 3,
    DMI_DEV_TYPE_SCSI = 4,
    DMI_DEV_TYPE_ETHERNET = 5,
    DMI_DEV_TYPE_TOKENRING = 6,
    DMI_DEV_TYPE_SOUND = 7,
    DMI_DEV_TYPE_PATA = 8,
    DMI_DEV_TYPE_SATA = 9,
    DMI_DEV_TYPE_SAS = 10,
    DMI_DEV_TYPE_IPMI = -1,
    DMI_DEV_TYPE_OEM_STRING = -2,
    DMI_DEV_TYPE_DEV_ONBOARD = -3,
};

// The start of every structure, as the firmware lays it out.
struct dmi_header {
    u8 type;
    u8 length; // formatted area, this header included
    u16 handle;
} __attribute__((packed));
static_assert(sizeof(dmi_header) == 4);

struct dmi_strmatch {
    unsigned char slot : 7;
    unsigned char exact_match : 1;
    char substr[79];
};

struct dmi_system_id {
    int (*callback)(const struct dmi_system_id *);
    const char *ident;
    struct dmi_strmatch matches[4];
    void *driver_data;
};

#define DMI_MATCH(a, b) {.slot = a, .exact_match = 0, .substr = b}
#define DMI_EXACT_MATCH(a, b) {.slot = a, .exact_match = 1, .substr = b}

struct dmi_device {
    struct list_head list;
    int type;
    const char *name;
    void *device_data;
};

struct dmi_dev_onboard {
    struct dmi_device dev;
    int instance;
    int segment;
    int bus;
    int devfn;
};

struct dmi_memdev_info {
    const char *device;
    const char *bank;
    u16 handle;
};

extern "C" {
// ---- drivers/firmware/dmi_table.cpp (portable): the table and its contents

extern const char *dmi_ident[DMI_STRING_MAX];
extern struct list_head dmi_devices;
extern struct dmi_memdev_info *dmi_memdev;
extern int dmi_memdev_nr;
extern u32 dmi_base;
extern u16 dmi_len;
extern u16 dmi_num;
extern u16 dmi_ver;
extern int dmi_available;
extern int dmi_initialized;
extern const char dmi_empty_string[];

// Calls decode for each structure of the len-byte table at buf whose
// string set ends inside the table, at most num structures.
void dmi_table_walk(const u8 *buf, u32 len, u16 num,
                    void (*decode)(const struct dmi_header *, void *), void *private_data);
// Copies the identity strings and records the devices of one structure.
void dmi_decode(const struct dmi_header *dm, void *dummy);
// String number s of the structure: "" when absent or 0, dmi_empty_string
// for a blank one, else in place.
const char *dmi_string_nosave(const struct dmi_header *dm, u8 s);
// Count the memory devices into *(int *)count; fill dmi_memdev, the
// next free index in *(int *)nr.
void dmi_memdev_count(const struct dmi_header *dm, void *count);
void dmi_memdev_save(const struct dmi_header *dm, void *nr);
// The one-line description "vendor product/board, BIOS version date".
void dmi_format_ids(char *buf, size_t len);
// "dmi:bvnX:bvrY:...:" from the identity slots; returns its length.
int dmi_format_modalias(char *buf, size_t len);
// Empties every slot and list (a table scanned anew; host tests).
void dmi_reset(void);

// Storage for decoded strings and records, never freed: the start-up
// break area in the kernel.  Null when nothing is left.
void *dmi_alloc(size_t len);

// ---- drivers/firmware/dmi_table.cpp: questions about the machine
int dmi_check_system(const struct dmi_system_id *list);
const struct dmi_system_id *dmi_first_match(const struct dmi_system_id *list);
const char *dmi_get_system_info(int field);
const struct dmi_device *dmi_find_device(int type, const char *name, const struct dmi_device *from);
bool dmi_get_date(int field, int *yearp, int *monthp, int *dayp);
int dmi_name_in_vendors(const char *str);
int dmi_name_in_serial(const char *str);
bool dmi_match(enum dmi_field f, const char *str);
void dmi_memdev_name(u16 handle, const char **bank, const char **device);

// ---- drivers/firmware/dmi_scan.cpp
void dmi_scan_machine(void);
void dmi_memdev_walk(void);
void dmi_set_dump_stack_arch_desc(void);
// Maps the table for the walk; 0, or -1 without a table.
int dmi_walk(void (*decode)(const struct dmi_header *, void *), void *private_data);
}
