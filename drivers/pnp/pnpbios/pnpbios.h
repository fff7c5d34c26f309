// Inside the PnP BIOS enumerator: the firmware's records, the calls into
// its 16-bit protected-mode entry, the node data parser and the proc files.
#pragma once

#include <tovix/pnp.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

#define PNP_SIGNATURE 0x506e5024u // "$PnP" read as a little-endian word

// BIOS statuses the enumerator acts on.
#define PNP_SUCCESS 0x00
#define PNP_FUNCTION_NOT_SUPPORTED 0x82
#define PNP_SYSTEM_NOT_DOCKED 0x87

// Node flags.
#define PNPBIOS_NO_DISABLE 0x0001
#define PNPBIOS_NO_CONFIG 0x0002
#define PNPBIOS_REMOVABLE 0x0040
#define PNPBIOS_DYNAMIC 0x0080

// The protocol's device number of a node that does not exist.
#define PNPBIOS_NO_NODE 0xff

// get/set_dev_node: which configuration.
#define PNPMODE_DYNAMIC 1
#define PNPMODE_STATIC 2

struct pnp_bios_install_struct {
    u32 signature;
    u8 version;
    u8 length;
    u16 control;
    u8 checksum;
    u32 eventflag;
    u16 rmoffset;
    u16 rmcseg;
    u16 pm16offset;
    u32 pm16cseg;
    u32 deviceID;
    u16 rmdseg;
    u32 pm16dseg;
} __attribute__((packed));
static_assert(sizeof(pnp_bios_install_struct) == 33);
static_assert(__builtin_offsetof(pnp_bios_install_struct, pm16offset) == 17);
static_assert(__builtin_offsetof(pnp_bios_install_struct, pm16dseg) == 29);

// A system device node: a 12-byte header, then three resource-data streams.
struct pnp_bios_node {
    u16 size;
    u8 handle;
    u32 eisa_id;
    u8 type_code[3];
    u16 flags;
    u8 data[];
} __attribute__((packed));
static_assert(sizeof(pnp_bios_node) == 12);

struct pnp_dev_node_info {
    u16 no_nodes;
    u16 max_node_size;
} __attribute__((packed));
static_assert(sizeof(pnp_dev_node_info) == 4);

struct pnp_docking_station_info {
    u32 location_id;
    u32 serial;
    u16 capabilities;
} __attribute__((packed));
static_assert(sizeof(pnp_docking_station_info) == 10);

struct pnp_isa_config_struc {
    u8 revision;
    u8 no_csns;
    u16 isa_rd_data_port;
    u16 reserved;
} __attribute__((packed));
static_assert(sizeof(pnp_isa_config_struc) == 6);

struct escd_info_struc {
    u16 min_escd_write_size;
    u16 escd_size;
    u32 nv_storage_base;
} __attribute__((packed));
static_assert(sizeof(escd_info_struc) == 8);

// A 16:16 far pointer.
struct pnp_bios_far_ptr {
    u16 offset;
    u16 segment;
} __attribute__((packed));

// What the installation-check scan makes of a "$PnP" hit.
enum pnpbios_header_verdict {
    PNPBIOS_HEADER_GOOD,
    PNPBIOS_HEADER_INVALID,     // length 0
    PNPBIOS_HEADER_CORRUPTED,   // bytes over the length do not sum to 0
    PNPBIOS_HEADER_UNSUPPORTED, // version below 1.0
};

extern "C" {
extern struct pnp_bios_install_struct *pnp_bios_install;
extern struct pnp_bios_far_ptr pnp_bios_callpoint;
extern spinlock_t pnp_bios_lock;
extern struct pnp_dev_node_info node_info;
extern int pnpbios_disabled;
extern int pnpbios_dont_use_current_config;

// Judges a structure carrying the signature; `avail` is how many bytes may
// be read from it (the checksum never runs past the BIOS area).
enum pnpbios_header_verdict pnpbios_check_header(const struct pnp_bios_install_struct *header, size_t avail);

// ---- BIOS calls: each returns the BIOS status.
void pnpbios_calls_init(struct pnp_bios_install_struct *header);
// Points the BIOS code segment of every CPU at `code_base` (a kernel
// virtual address) and the entry at its offset `entry`.
void pnpbios_set_entry(unsigned long code_base, u16 entry);
int pnp_bios_dev_node_info(struct pnp_dev_node_info *data);
int pnp_bios_get_dev_node(u8 *nodenum, char boot, struct pnp_bios_node *data);
int pnp_bios_set_dev_node(u8 nodenum, char boot, struct pnp_bios_node *data);
int pnp_bios_dock_station_info(struct pnp_docking_station_info *data);
int pnp_bios_get_stat_res(char *info);
int pnp_bios_isapnp_config(struct pnp_isa_config_struc *data);
int pnp_bios_escd_info(struct escd_info_struc *data);
int pnp_bios_read_escd(char *data, u32 nvram_base);
void pnpbios_print_status(const char *module, u16 status);

// ---- Node data (the three streams of a node).
int pnpbios_read_resources_from_node(struct pnp_dev *dev, struct pnp_bios_node *node);
int pnpbios_write_resources_to_node(struct pnp_dev *dev, struct pnp_bios_node *node);
int pnpbios_parse_data_stream(struct pnp_dev *dev, struct pnp_bios_node *node);
// Zeroes the data of every item of the allocated stream; -EIO without an end tag.
int pnpbios_zero_allocated_data(struct pnp_bios_node *node);

// Walks the BIOS's nodes into devices of the protocol (which must be
// registered), logging what it found.
void pnpbios_build_devlist(void);

// A zeroed buffer of the BIOS's largest node size.
struct pnp_bios_node *pnpbios_alloc_node(void);

// ---- /proc/bus/pnp
int pnpbios_proc_init(void);
int pnpbios_proc_attach_node(struct pnp_bios_node *node);
}
