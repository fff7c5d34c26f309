// PCI: the object model of functions, buses and host bridges, and the
// configuration-space accessors every PCI user goes through.
//
// Configuration access has three layers.  The raw layer (`raw_pci_read`)
// addresses (domain, bus, devfn, register) and is served by whichever x86
// mechanism the boot probe chose.  The bus layer (`pci_bus_read_config_*`)
// calls the bus's `pci_ops` under `pci_lock` with interrupts saved, so it is
// usable from any context; it answers PCI BIOS status codes (0x87 for a
// misaligned register) or negative error numbers.  The user layer
// (`pci_user_*`) may sleep while a reset blocks the device, and answers
// negative error numbers only.  `pci_lock` is always taken outside the
// mechanism's `pci_config_lock`.
//
// Lists of buses and functions change under `pci_bus_sem` (write) and are
// walked under it (read); rescans and removals started from outside the
// boot path serialise on `pci_lock_rescan_remove`.
#pragma once

#include <tovix/atomic.h>
#include <tovix/device.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/kobject.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/pci_ids.h>
#include <tovix/pci_regs.h>
#include <tovix/rwsem.h>
#include <tovix/spinlock_types.h>
#include <tovix/sysfs.h>
#include <tovix/types.h>
#include <tovix/wait.h>

struct pci_bus;
struct pci_dev;
struct pci_driver;
struct pci_slot;
struct pci_sriov;
struct pci_ats;
struct pcie_link_state;
struct hotplug_slot;
struct proc_dir_entry;
struct msi_controller;
struct vm_area_struct;
struct module;

#define PCI_ANY_ID (~0u)

// devfn: device number in bits 7-3, function in bits 2-0.
#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)
// A requester ID: bus << 8 | devfn.
#define PCI_DEVID(bus, devfn) ((((u16)(bus)) << 8) | (devfn))
#define PCI_BUS_NUM(x) (((x) >> 8) & 0xff)

// ---- PCI BIOS status codes, returned by the bus-layer accessors
#define PCIBIOS_SUCCESSFUL 0x00
#define PCIBIOS_FUNC_NOT_SUPPORTED 0x81
#define PCIBIOS_BAD_VENDOR_ID 0x83
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87
#define PCIBIOS_SET_FAILED 0x88
#define PCIBIOS_BUFFER_TOO_SMALL 0x89

// ---- resource slots of a function (`resource` array indices)
enum {
    PCI_STD_RESOURCES = 0,
    PCI_STD_RESOURCE_END = 5,
    PCI_ROM_RESOURCE = 6,
    PCI_IOV_RESOURCES = 7,
    PCI_IOV_RESOURCE_END = 12,
    PCI_BRIDGE_RESOURCES = 13,
    PCI_BRIDGE_RESOURCE_END = 16,
    PCI_NUM_RESOURCES = 17,
    DEVICE_COUNT_RESOURCE = PCI_NUM_RESOURCES,
};
#define PCI_BRIDGE_RESOURCE_NUM 4
#define PCI_BUS_NUM_RESOURCES 4

// Bus-specific flag bits of a PCI resource (the low bits of `flags`).
#define IORESOURCE_ROM_ENABLE 0x00000001ul  // ROM: decoding stays on
#define IORESOURCE_ROM_SHADOW 0x00000002ul  // ROM: the legacy copy at 0xc0000
#define IORESOURCE_ROM_COPY 0x00000004ul    // ROM: start holds a heap copy's address
#define IORESOURCE_ROM_BIOS_COPY 0x00000008ul // ROM: start holds a firmware copy's address
#define IORESOURCE_PCI_FIXED 0x00000010ul   // never moved or rewritten
#define IORESOURCE_BITS 0x000000fful
#define IORESOURCE_CACHEABLE 0x00004000ul

// Type mask of bridge windows.
#define PCI_RES_TYPE_MASK (IORESOURCE_IO | IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64)

// ---- power states
typedef int pci_power_t;
#define PCI_D0 ((pci_power_t)0)
#define PCI_D1 ((pci_power_t)1)
#define PCI_D2 ((pci_power_t)2)
#define PCI_D3hot ((pci_power_t)3)
#define PCI_D3cold ((pci_power_t)4)
#define PCI_UNKNOWN ((pci_power_t)5)
#define PCI_POWER_ERROR ((pci_power_t)-1)
#define PCI_PM_D2_DELAY 200
#define PCI_PM_D3_WAIT 10
#define PCI_PM_D3COLD_WAIT 100
#define PCI_PM_BUS_WAIT 50

// ---- error recovery (channel state and the drivers' answers)
typedef unsigned int pci_channel_state_t;
enum pci_channel_state {
    pci_channel_io_normal = 1,
    pci_channel_io_frozen = 2,
    pci_channel_io_perm_failure = 3,
};

typedef unsigned int pci_ers_result_t;
enum pci_ers_result {
    PCI_ERS_RESULT_NONE = 1,
    PCI_ERS_RESULT_CAN_RECOVER = 2,
    PCI_ERS_RESULT_NEED_RESET = 3,
    PCI_ERS_RESULT_DISCONNECT = 4,
    PCI_ERS_RESULT_RECOVERED = 5,
    PCI_ERS_RESULT_NO_AER_DRIVER = 6,
};

struct pci_error_handlers {
    pci_ers_result_t (*error_detected)(struct pci_dev *dev, pci_channel_state_t error);
    pci_ers_result_t (*mmio_enabled)(struct pci_dev *dev);
    pci_ers_result_t (*link_reset)(struct pci_dev *dev);
    pci_ers_result_t (*slot_reset)(struct pci_dev *dev);
    void (*reset_notify)(struct pci_dev *dev, bool prepare);
    void (*resume)(struct pci_dev *dev);
};

// ---- quirk flags of a function (`dev_flags`)
typedef unsigned short pci_dev_flags_t;
enum pci_dev_flags {
    PCI_DEV_FLAGS_MSI_INTX_DISABLE_BUG = 0x1,
    PCI_DEV_FLAGS_NO_D3 = 0x2,
    PCI_DEV_FLAGS_ASSIGNED = 0x4,
    PCI_DEV_FLAGS_ACS_ENABLED_QUIRK = 0x8,
    PCI_DEV_FLAGS_DMA_ALIAS_DEVFN = 0x10,
    PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS = 0x20,
};

// ---- bus flags (`bus_flags`)
typedef unsigned short pci_bus_flags_t;
enum pci_bus_flags {
    PCI_BUS_FLAGS_NO_MSI = 0x1,
    PCI_BUS_FLAGS_NO_MMRBC = 0x2,
};

// ---- bus speeds
enum pci_bus_speed {
    PCI_SPEED_33MHz = 0x00,
    PCI_SPEED_66MHz = 0x01,
    PCI_SPEED_66MHz_PCIX = 0x02,
    PCI_SPEED_100MHz_PCIX = 0x03,
    PCI_SPEED_133MHz_PCIX = 0x04,
    PCI_SPEED_66MHz_PCIX_ECC = 0x05,
    PCI_SPEED_100MHz_PCIX_ECC = 0x06,
    PCI_SPEED_133MHz_PCIX_ECC = 0x07,
    PCI_SPEED_66MHz_PCIX_266 = 0x09,
    PCI_SPEED_100MHz_PCIX_266 = 0x0a,
    PCI_SPEED_133MHz_PCIX_266 = 0x0b,
    AGP_UNKNOWN = 0x0c,
    AGP_1X = 0x0d,
    AGP_2X = 0x0e,
    AGP_4X = 0x0f,
    AGP_8X = 0x10,
    PCI_SPEED_66MHz_PCIX_533 = 0x11,
    PCI_SPEED_100MHz_PCIX_533 = 0x12,
    PCI_SPEED_133MHz_PCIX_533 = 0x13,
    PCIE_SPEED_2_5GT = 0x14,
    PCIE_SPEED_5_0GT = 0x15,
    PCIE_SPEED_8_0GT = 0x16,
    PCI_SPEED_UNKNOWN = 0xff,
};

// ---- configuration access operations
struct pci_ops {
    int (*read)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
    int (*write)(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

struct pci_raw_ops {
    int (*read)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
    int (*write)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);
};

// ---- vital product data
struct pci_vpd_ops {
    ssize_t (*read)(struct pci_dev *dev, loff_t pos, size_t count, void *buf);
    ssize_t (*write)(struct pci_dev *dev, loff_t pos, size_t count, const void *buf);
    void (*release)(struct pci_dev *dev);
};

struct pci_vpd {
    unsigned int len;
    const struct pci_vpd_ops *ops;
    struct bin_attribute *attr;
};

// ---- saved capability state
struct pci_cap_saved_data {
    u16 cap_nr;
    bool cap_extended;
    unsigned int size;
    u32 data[];
};

struct pci_cap_saved_state {
    struct hlist_node next;
    struct pci_cap_saved_data cap; // must stay last: `data` follows it
};

struct pci_saved_state;

// ---- one PCI function
struct pci_dev {
    struct list_head bus_list;
    struct pci_bus *bus;
    struct pci_bus *subordinate;
    void *sysdata;
    struct proc_dir_entry *procent;
    struct pci_slot *slot;

    unsigned int devfn;
    unsigned short vendor;
    unsigned short device;
    unsigned short subsystem_vendor;
    unsigned short subsystem_device;
    unsigned int class_; // 24 bits: base << 16 | sub-class << 8 | interface ("class" is a keyword here)
    u8 revision;
    u8 hdr_type;
    u8 pcie_cap;
    u8 msi_cap;
    u8 msix_cap;
    u8 pcie_mpss : 3;
    u8 rom_base_reg;
    u8 pin;
    u16 pcie_flags_reg;
    u8 dma_alias_devfn;

    struct pci_driver *driver;
    u64 dma_mask;
    struct device_dma_parameters dma_parms;

    pci_power_t current_state;
    u8 pm_cap;
    unsigned int pme_support : 5;
    unsigned int pme_interrupt : 1;
    unsigned int pme_poll : 1;
    unsigned int d1_support : 1;
    unsigned int d2_support : 1;
    unsigned int no_d1d2 : 1;
    unsigned int no_d3cold : 1;
    unsigned int d3cold_allowed : 1;
    unsigned int mmio_always_on : 1;
    unsigned int wakeup_prepared : 1;
    unsigned int runtime_d3cold : 1;
    unsigned int ignore_hotplug : 1;
    unsigned int d3_delay;
    unsigned int d3cold_delay;

    struct pcie_link_state *link_state;
    pci_channel_state_t error_state;

    struct device dev;

    int cfg_size;
    unsigned int irq;
    struct resource resource[DEVICE_COUNT_RESOURCE];

    bool match_driver;

    unsigned int transparent : 1;
    unsigned int multifunction : 1;
    unsigned int is_added : 1;
    unsigned int is_busmaster : 1;
    unsigned int no_msi : 1;
    unsigned int block_cfg_access : 1;
    unsigned int broken_parity_status : 1;
    unsigned int irq_reroute_variant : 2;
    unsigned int msi_enabled : 1;
    unsigned int msix_enabled : 1;
    unsigned int ari_enabled : 1;
    unsigned int is_managed : 1;
    unsigned int needs_freset : 1;
    unsigned int state_saved : 1;
    unsigned int is_physfn : 1;
    unsigned int is_virtfn : 1;
    unsigned int reset_fn : 1;
    unsigned int is_hotplug_bridge : 1;
    unsigned int __aer_firmware_first_valid : 1;
    unsigned int __aer_firmware_first : 1;
    unsigned int broken_intx_masking : 1;
    unsigned int io_window_1k : 1;
    pci_dev_flags_t dev_flags;
    atomic_t enable_cnt;

    u32 saved_config_space[16];
    struct hlist_head saved_cap_space;
    struct bin_attribute *rom_attr;
    int rom_attr_enabled;
    struct bin_attribute *res_attr[DEVICE_COUNT_RESOURCE];
    struct bin_attribute *res_attr_wc[DEVICE_COUNT_RESOURCE];
    struct pci_vpd *vpd;
    union {
        struct pci_sriov *sriov; // a physical function's record
        struct pci_dev *physfn;  // a virtual function's parent
    };
    struct pci_ats *ats;
    phys_addr_t rom;
    size_t romlen;
    char *driver_override;
};

#define to_pci_dev(n) container_of(n, struct pci_dev, dev)
#define for_each_pci_dev(d) while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)) != nullptr)

static inline struct pci_dev *pci_physfn(struct pci_dev *dev)
{
    if (dev->is_virtfn)
        return dev->physfn;
    return dev;
}

// ---- a host bridge and its windows
struct pci_host_bridge_window {
    struct list_head list;
    struct resource *res;
    resource_size_t offset; // CPU address minus bus address
};

struct pci_host_bridge {
    struct device dev;
    struct pci_bus *bus;
    struct list_head windows;
    void (*release_fn)(struct pci_host_bridge *bridge);
    void *release_data;
};

#define to_pci_host_bridge(n) container_of(n, struct pci_host_bridge, dev)

// A bus resource beyond the four bridge windows.
enum { PCI_SUBTRACTIVE_DECODE = 0x1 };

struct pci_bus_resource {
    struct list_head list;
    struct resource *res;
    unsigned int flags;
};

// ---- one bus segment
struct pci_bus {
    struct list_head node;
    struct pci_bus *parent;
    struct list_head children;
    struct list_head devices;
    struct pci_dev *self;
    struct list_head slots;
    struct resource *resource[PCI_BRIDGE_RESOURCE_NUM];
    struct list_head resources;
    struct resource busn_res;
    struct pci_ops *ops;
    struct msi_controller *msi;
    void *sysdata;
    struct proc_dir_entry *procdir;
    unsigned char number;
    unsigned char primary;
    unsigned char max_bus_speed;
    unsigned char cur_bus_speed;
    char name[48];
    unsigned short bridge_ctl;
    pci_bus_flags_t bus_flags;
    struct device *bridge;
    struct device dev;
    struct bin_attribute *legacy_io;
    struct bin_attribute *legacy_mem;
    unsigned int is_added : 1;
};

#define to_pci_bus(n) container_of(n, struct pci_bus, dev)

static inline bool pci_is_root_bus(struct pci_bus *pbus) { return !(pbus->parent || pbus->self); }

static inline bool pci_is_bridge(struct pci_dev *dev)
{
    return dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;
}

static inline struct pci_dev *pci_upstream_bridge(struct pci_dev *dev)
{
    dev = pci_physfn(dev);
    if (pci_is_root_bus(dev->bus))
        return nullptr;
    return dev->bus->self;
}

// ---- physical slots
struct pci_slot {
    struct pci_bus *bus;
    struct list_head list;
    struct hotplug_slot *hotplug;
    unsigned char number;
    struct kobject kobj;
};

static inline const char *pci_slot_name(const struct pci_slot *slot) { return kobject_name(&slot->kobj); }

// ---- driver binding
struct pci_device_id {
    u32 vendor, device;
    u32 subvendor, subdevice;
    u32 class_, class_mask; // "class" is a keyword here
    unsigned long driver_data;
};

#define PCI_DEVICE(vend, dev) \
    .vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID
#define PCI_DEVICE_SUB(vend, dev, subvend, subdev) \
    .vendor = (vend), .device = (dev), .subvendor = (subvend), .subdevice = (subdev)
#define PCI_DEVICE_CLASS(dev_class, dev_class_mask) \
    .vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, \
    .class_ = (dev_class), .class_mask = (dev_class_mask)
#define PCI_VDEVICE(vend, dev) \
    .vendor = PCI_VENDOR_ID_##vend, .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, \
    .class_ = 0, .class_mask = 0

struct pci_dynids {
    spinlock_t lock;
    struct list_head list;
};

struct pci_dynid {
    struct list_head node;
    struct pci_device_id id;
};

struct pci_driver {
    struct list_head node;
    const char *name;
    const struct pci_device_id *id_table;
    int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
    void (*remove)(struct pci_dev *dev);
    int (*suspend)(struct pci_dev *dev, pm_message_t state);
    int (*suspend_late)(struct pci_dev *dev, pm_message_t state);
    int (*resume_early)(struct pci_dev *dev);
    int (*resume)(struct pci_dev *dev);
    void (*shutdown)(struct pci_dev *dev);
    int (*sriov_configure)(struct pci_dev *dev, int num_vfs);
    const struct pci_error_handlers *err_handler;
    struct device_driver driver;
    struct pci_dynids dynids;
};

#define to_pci_driver(drv) container_of(drv, struct pci_driver, driver)

// ---- fix-ups (quirks), run by phase from per-phase tables
struct pci_fixup {
    u16 vendor;
    u16 device;
    u32 class_;
    unsigned int class_shift;
    void (*hook)(struct pci_dev *dev);
};
static_assert(sizeof(struct pci_fixup) == 16 || sizeof(void *) != 4);

enum pci_fixup_pass {
    pci_fixup_early,
    pci_fixup_header,
    pci_fixup_final,
    pci_fixup_enable,
    pci_fixup_resume,
    pci_fixup_suspend,
    pci_fixup_resume_early,
};

// The probe-only flag word of the PCI core ("pcie_scan_all" and friends).
enum {
    PCI_SCAN_ALL_PCIE_DEVS = 0x00000040,
};

// Bus-address regions.
struct pci_bus_region {
    u64 start;
    u64 end;
};

#define pci_resource_start(dev, bar) ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar) ((dev)->resource[(bar)].end)
#define pci_resource_flags(dev, bar) ((dev)->resource[(bar)].flags)
#define pci_resource_len(dev, bar) \
    ((pci_resource_start((dev), (bar)) == 0 && pci_resource_end((dev), (bar)) == pci_resource_start((dev), (bar))) \
         ? 0 \
         : (pci_resource_end((dev), (bar)) - pci_resource_start((dev), (bar)) + 1))

static inline int pci_pcie_type(const struct pci_dev *dev) { return (dev->pcie_flags_reg & PCI_EXP_FLAGS_TYPE) >> 4; }
static inline bool pci_is_pcie(struct pci_dev *dev) { return dev->pcie_cap != 0; }
static inline u16 pcie_caps_reg(const struct pci_dev *dev) { return dev->pcie_flags_reg; }

static inline const char *pci_name(const struct pci_dev *pdev) { return dev_name(&pdev->dev); }
static inline void *pci_get_drvdata(struct pci_dev *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void pci_set_drvdata(struct pci_dev *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }

extern "C" {

// ---- globals of the core
extern struct bus_type pci_bus_type;
extern struct list_head pci_root_buses;
extern struct rw_semaphore pci_bus_sem;
extern raw_spinlock_t pci_lock;
extern int pci_flags;
extern struct resource busn_resource;
extern unsigned int pci_pm_d3_delay;

static inline void pci_add_flags(int flags) { pci_flags |= flags; }
static inline void pci_clear_flags(int flags) { pci_flags &= ~flags; }
static inline int pci_has_flag(int flag) { return pci_flags & flag; }

// ---- configuration access (drivers/pci/access.cpp)
int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val);
int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val);
int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val);
struct pci_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_ops *ops);

int pci_user_read_config_byte(struct pci_dev *dev, int where, u8 *val);
int pci_user_read_config_word(struct pci_dev *dev, int where, u16 *val);
int pci_user_read_config_dword(struct pci_dev *dev, int where, u32 *val);
int pci_user_write_config_byte(struct pci_dev *dev, int where, u8 val);
int pci_user_write_config_word(struct pci_dev *dev, int where, u16 val);
int pci_user_write_config_dword(struct pci_dev *dev, int where, u32 val);
// A PCI BIOS status (positive) as a negative error number; others unchanged.
int pcibios_err_to_errno(int err);

void pci_cfg_access_lock(struct pci_dev *dev);
bool pci_cfg_access_trylock(struct pci_dev *dev);
void pci_cfg_access_unlock(struct pci_dev *dev);

int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val);
int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val);
int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val);
int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val);
int pcie_capability_clear_and_set_word(struct pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set);

ssize_t pci_read_vpd(struct pci_dev *dev, loff_t pos, size_t count, void *buf);
ssize_t pci_write_vpd(struct pci_dev *dev, loff_t pos, size_t count, const void *buf);
int pci_vpd_pci22_init(struct pci_dev *dev);

// Raw access by (domain, bus, devfn), served by the x86 mechanisms.
int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);

// ---- enumeration (drivers/pci/probe.cpp)
struct pci_bus *pci_scan_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
                                  struct list_head *resources);
struct pci_bus *pci_create_root_bus(struct device *parent, int bus, struct pci_ops *ops, void *sysdata,
                                    struct list_head *resources);
struct pci_bus *pci_scan_bus(int bus, struct pci_ops *ops, void *sysdata);
struct pci_bus *pci_scan_bus_parented(struct device *parent, int bus, struct pci_ops *ops, void *sysdata);
unsigned int pci_scan_child_bus(struct pci_bus *bus);
int pci_scan_slot(struct pci_bus *bus, int devfn);
struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn);
int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass);
struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr);
unsigned int pci_rescan_bus(struct pci_bus *bus);
unsigned int pci_rescan_bus_bridge_resize(struct pci_dev *bridge);
struct pci_dev *pci_alloc_dev(struct pci_bus *bus);
int pci_setup_device(struct pci_dev *dev);
void pci_device_add(struct pci_dev *dev, struct pci_bus *bus);
void pci_read_bridge_bases(struct pci_bus *child);
int __pci_read_base(struct pci_dev *dev, int type, struct resource *res, unsigned int reg);
int pci_cfg_space_size(struct pci_dev *dev);
bool pci_bus_read_dev_vendor_id(struct pci_bus *bus, int devfn, u32 *l, int crs_timeout);
int pci_bus_insert_busn_res(struct pci_bus *b, int bus, int busmax);
int pci_bus_update_busn_res_end(struct pci_bus *b, int busmax);
void pci_bus_release_busn_res(struct pci_bus *b);
int no_pci_devices(void);
void pcie_update_link_speed(struct pci_bus *bus, u16 linksta);
void pci_fixup_cardbus(struct pci_bus *bus);
void pci_lock_rescan_remove(void);
void pci_unlock_rescan_remove(void);
struct pci_host_bridge *pci_find_host_bridge(struct pci_bus *bus);

// Speed codes indexed by the PCI Express link-speed field and the PCI-X
// secondary frequency field.
extern const unsigned char pcie_link_speed[16];
extern const unsigned char pcix_bus_speed[16];

// ---- search (drivers/pci/search.cpp)
struct pci_bus *pci_find_next_bus(const struct pci_bus *from);
struct pci_bus *pci_find_bus(int domain, int busnr);
struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn);
struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
                               unsigned int ss_device, struct pci_dev *from);
struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from);
struct pci_dev *pci_get_class(unsigned int class_, struct pci_dev *from);
struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
int pci_dev_present(const struct pci_device_id *ids);
int pci_for_each_dma_alias(struct pci_dev *pdev, int (*fn)(struct pci_dev *pdev, u16 alias, void *data), void *data);
struct pci_dev *pci_find_upstream_pcie_bridge(struct pci_dev *pdev);

// ---- bus resources, visibility, walking, removal (drivers/pci/bus.cpp, remove.cpp)
void pci_add_resource(struct list_head *resources, struct resource *res);
void pci_add_resource_offset(struct list_head *resources, struct resource *res, resource_size_t offset);
void pci_free_resource_list(struct list_head *resources);
void pci_bus_add_resource(struct pci_bus *bus, struct resource *res, unsigned int flags);
struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n);
void pci_bus_remove_resources(struct pci_bus *bus);
void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region, struct resource *res);
void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res, struct pci_bus_region *region);
int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size, resource_size_t align,
                           resource_size_t min, unsigned long type_mask,
                           resource_size_t (*alignf)(void *data, const struct resource *res, resource_size_t size,
                                                     resource_size_t align),
                           void *alignf_data);
struct pci_bus *pci_bus_get(struct pci_bus *bus);
void pci_bus_put(struct pci_bus *bus);
void pci_bus_add_device(struct pci_dev *dev);
void pci_bus_add_devices(const struct pci_bus *bus);
void pci_walk_bus(struct pci_bus *top, int (*cb)(struct pci_dev *dev, void *data), void *userdata);
void pci_stop_and_remove_bus_device(struct pci_dev *dev);
void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev);
void pci_stop_root_bus(struct pci_bus *bus);
void pci_remove_root_bus(struct pci_bus *bus);
void pci_remove_bus(struct pci_bus *bus);
void pci_set_host_bridge_release(struct pci_host_bridge *bridge, void (*release_fn)(struct pci_host_bridge *),
                                 void *release_data);

// ---- fix-ups (drivers/pci/quirks.cpp)
void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev);

// ---- architecture hooks (arch/x86/pci)
int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge);
void pcibios_add_bus(struct pci_bus *bus);
void pcibios_remove_bus(struct pci_bus *bus);
void pcibios_fixup_bus(struct pci_bus *bus);
int pcibios_add_device(struct pci_dev *dev);
void pcibios_release_device(struct pci_dev *dev);
int pcibios_enable_device(struct pci_dev *dev, int mask);
void pcibios_disable_device(struct pci_dev *dev);
int pcibios_assign_all_busses(void);
resource_size_t pcibios_align_resource(void *data, const struct resource *res, resource_size_t size,
                                       resource_size_t align);
void pcibios_resource_survey_bus(struct pci_bus *bus);
int pci_mmap_page_range(struct pci_dev *dev, struct vm_area_struct *vma, int mmap_state, int write_combine);
int pci_domain_nr(struct pci_bus *bus);
int pci_proc_domain(struct pci_bus *bus);
extern struct pci_ops pci_root_ops;
extern unsigned char pci_dfl_cache_line_size;
extern unsigned char pci_cache_line_size;

} // extern "C"

// ---- per-device configuration accessors
static inline int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
    return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}
static inline int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
    return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}
static inline int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
    return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}
static inline int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val)
{
    return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}
static inline int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
    return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}
static inline int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
    return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}

static inline int pcie_capability_set_word(struct pci_dev *dev, int pos, u16 set)
{
    return pcie_capability_clear_and_set_word(dev, pos, 0, set);
}
static inline int pcie_capability_set_dword(struct pci_dev *dev, int pos, u32 set)
{
    return pcie_capability_clear_and_set_dword(dev, pos, 0, set);
}
static inline int pcie_capability_clear_word(struct pci_dev *dev, int pos, u16 clear)
{
    return pcie_capability_clear_and_set_word(dev, pos, clear, 0);
}
static inline int pcie_capability_clear_dword(struct pci_dev *dev, int pos, u32 clear)
{
    return pcie_capability_clear_and_set_dword(dev, pos, clear, 0);
}

// Iterates the resources of a bus: the four window pointers, then the list.
#define pci_bus_for_each_resource(bus, res, i) \
    for (i = 0; (res = pci_bus_resource_n(bus, i)) != nullptr || i < PCI_BRIDGE_RESOURCE_NUM; i++)

// Fix-up table rows are placed in one section per phase.
#define DECLARE_PCI_FIXUP_SECTION(sect, name, vendor_, device_, class__, class_shift_, hook_) \
    [[gnu::used, gnu::section(#sect)]] static const struct pci_fixup __pci_fixup_##name##hook_ = { \
        (u16)(vendor_), (u16)(device_), (u32)(class__), (unsigned int)(class_shift_), hook_}
#define DECLARE_PCI_FIXUP_CLASS_EARLY(vendor, device, class_, shift, hook) \
    DECLARE_PCI_FIXUP_SECTION(.pci_fixup_early, early##vendor##device, vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_HEADER(vendor, device, class_, shift, hook) \
    DECLARE_PCI_FIXUP_SECTION(.pci_fixup_header, header##vendor##device, vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_FINAL(vendor, device, class_, shift, hook) \
    DECLARE_PCI_FIXUP_SECTION(.pci_fixup_final, final##vendor##device, vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_ENABLE(vendor, device, class_, shift, hook) \
    DECLARE_PCI_FIXUP_SECTION(.pci_fixup_enable, enable##vendor##device, vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_RESUME(vendor, device, class_, shift, hook) \
    DECLARE_PCI_FIXUP_SECTION(.pci_fixup_resume, resume##vendor##device, vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_RESUME_EARLY(vendor, device, class_, shift, hook) \
    DECLARE_PCI_FIXUP_SECTION(.pci_fixup_resume_early, resume_early##vendor##device, vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_CLASS_SUSPEND(vendor, device, class_, shift, hook) \
    DECLARE_PCI_FIXUP_SECTION(.pci_fixup_suspend, suspend##vendor##device, vendor, device, class_, shift, hook)
#define DECLARE_PCI_FIXUP_EARLY(vendor, device, hook) DECLARE_PCI_FIXUP_CLASS_EARLY(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_HEADER(vendor, device, hook) DECLARE_PCI_FIXUP_CLASS_HEADER(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_FINAL(vendor, device, hook) DECLARE_PCI_FIXUP_CLASS_FINAL(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_ENABLE(vendor, device, hook) DECLARE_PCI_FIXUP_CLASS_ENABLE(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_RESUME(vendor, device, hook) DECLARE_PCI_FIXUP_CLASS_RESUME(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_RESUME_EARLY(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_RESUME_EARLY(vendor, device, PCI_ANY_ID, 0, hook)
#define DECLARE_PCI_FIXUP_SUSPEND(vendor, device, hook) \
    DECLARE_PCI_FIXUP_CLASS_SUSPEND(vendor, device, PCI_ANY_ID, 0, hook)

// ==== Device services, driver binding, power states, reset and save/restore
// (drivers/pci/pci.cpp, pci-driver.cpp, pm.cpp, reset.cpp)

// ---- device services: the kind of BAR behind a resource slot
enum pci_bar_type {
    pci_bar_unknown,
    pci_bar_io,
    pci_bar_mem32,
    pci_bar_mem64,
};

// Negotiated PCI Express link width (lanes); 0xff when unknown.
enum pcie_link_width {
    PCIE_LNK_WIDTH_RESRV = 0x00,
    PCIE_LNK_X1 = 0x01,
    PCIE_LNK_X2 = 0x02,
    PCIE_LNK_X4 = 0x04,
    PCIE_LNK_X8 = 0x08,
    PCIE_LNK_X12 = 0x0c,
    PCIE_LNK_X16 = 0x10,
    PCIE_LNK_X32 = 0x20,
    PCIE_LNK_WIDTH_UNKNOWN = 0xff,
};

// What pci_set_vga_state changes: the device's decodes, the bridges above.
#define PCI_VGA_STATE_CHANGE_BRIDGE (1 << 0)
#define PCI_VGA_STATE_CHANGE_DECODES (1 << 1)

// Fabric-wide payload tuning (`pcie_bus_config`).
enum pcie_bus_config_types {
    PCIE_BUS_TUNE_OFF = 0,
    PCIE_BUS_SAFE = 1,
    PCIE_BUS_PERFORMANCE = 2,
    PCIE_BUS_PEER2PEER = 3,
};

// The managed-device record of a function whose driver called
// pcim_enable_device; released when the driver detaches.
struct pci_devres {
    unsigned int enabled : 1;
    unsigned int pinned : 1;
    unsigned int orig_intx : 1;
    unsigned int restore_intx : 1;
    u32 region_mask;
};

static inline bool pci_is_enabled(struct pci_dev *pdev) { return atomic_read(&pdev->enable_cnt) > 0; }
static inline bool pci_is_managed(struct pci_dev *pdev) { return pdev->is_managed; }
static inline int pci_pcie_cap(struct pci_dev *dev) { return dev->pcie_cap; }
static inline bool pci_ari_enabled(struct pci_bus *bus) { return bus->self && bus->self->ari_enabled; }

// ---- power states: the platform back end
struct pci_platform_pm_ops {
    bool (*is_manageable)(struct pci_dev *dev);
    int (*set_state)(struct pci_dev *dev, pci_power_t state);
    pci_power_t (*choose_state)(struct pci_dev *dev);
    int (*sleep_wake)(struct pci_dev *dev, bool enable);
    int (*run_wake)(struct pci_dev *dev, bool enable);
};

// ---- save/restore: a detached copy a driver keeps, ended by a record of
// size 0
struct pci_saved_state {
    u32 config_space[16];
    struct pci_cap_saved_data cap[];
};

enum pcie_reset_state {
    pcie_deassert_reset = 1,
    pcie_warm_reset = 2,
    pcie_hot_reset = 3,
};

extern "C" {

// ---- device services (drivers/pci/pci.cpp)
extern unsigned char pcibios_max_latency;
extern int pcie_bus_config;
extern bool pcie_ari_disabled;
extern int pci_domains_supported;
extern unsigned long pci_cardbus_io_size;
extern unsigned long pci_cardbus_mem_size;
extern unsigned long pci_hotplug_io_size;
extern unsigned long pci_hotplug_mem_size;

int pci_find_capability(struct pci_dev *dev, int cap);
int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap);
int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap);
int pci_find_ext_capability(struct pci_dev *dev, int cap);
int pci_find_next_ext_capability(struct pci_dev *dev, int start, int cap);
int pci_find_ht_capability(struct pci_dev *dev, int ht_cap);
int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap);

int pci_enable_device(struct pci_dev *dev);
int pci_enable_device_io(struct pci_dev *dev);
int pci_enable_device_mem(struct pci_dev *dev);
int pci_reenable_device(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
void pci_disable_enabled_device(struct pci_dev *dev);
int pcim_enable_device(struct pci_dev *pdev);
void pcim_pin_device(struct pci_dev *pdev);

void pci_set_master(struct pci_dev *dev);
void pci_clear_master(struct pci_dev *dev);
void pcibios_set_master(struct pci_dev *dev);
int pci_set_cacheline_size(struct pci_dev *dev);
int pci_set_mwi(struct pci_dev *dev);
int pci_try_set_mwi(struct pci_dev *dev);
void pci_clear_mwi(struct pci_dev *dev);
void pci_intx(struct pci_dev *pdev, int enable);
bool pci_intx_mask_supported(struct pci_dev *dev);
bool pci_check_and_mask_intx(struct pci_dev *dev);
bool pci_check_and_unmask_intx(struct pci_dev *dev);
void pci_msi_off(struct pci_dev *dev);

int pci_request_region(struct pci_dev *pdev, int bar, const char *res_name);
int pci_request_region_exclusive(struct pci_dev *pdev, int bar, const char *res_name);
void pci_release_region(struct pci_dev *pdev, int bar);
int pci_request_selected_regions(struct pci_dev *pdev, int bars, const char *res_name);
int pci_request_selected_regions_exclusive(struct pci_dev *pdev, int bars, const char *res_name);
void pci_release_selected_regions(struct pci_dev *pdev, int bars);
int pci_request_regions(struct pci_dev *pdev, const char *res_name);
int pci_request_regions_exclusive(struct pci_dev *pdev, const char *res_name);
void pci_release_regions(struct pci_dev *pdev);
int pci_select_bars(struct pci_dev *dev, unsigned long flags);
int pci_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type);
void __iomem *pci_ioremap_bar(struct pci_dev *pdev, int bar);
struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res);
unsigned char pci_bus_max_busnr(struct pci_bus *bus);
bool pci_device_is_present(struct pci_dev *pdev);
int pci_set_dma_max_seg_size(struct pci_dev *dev, unsigned int size);
int pci_set_dma_seg_boundary(struct pci_dev *dev, unsigned long mask);

u8 pci_swizzle_interrupt_pin(const struct pci_dev *dev, u8 pin);
int pci_get_interrupt_pin(struct pci_dev *dev, struct pci_dev **bridge);
u8 pci_common_swizzle(struct pci_dev *dev, u8 *pinp);

int pcie_get_mps(struct pci_dev *dev);
int pcie_set_mps(struct pci_dev *dev, int mps);
int pcie_get_readrq(struct pci_dev *dev);
int pcie_set_readrq(struct pci_dev *dev, int rq);
int pcie_get_minimum_link(struct pci_dev *dev, enum pci_bus_speed *speed, enum pcie_link_width *width);
int pcix_get_max_mmrbc(struct pci_dev *dev);
int pcix_get_mmrbc(struct pci_dev *dev);
int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc);

void pcie_bus_configure_settings(struct pci_bus *bus);
void pci_configure_ari(struct pci_dev *dev);
void pci_request_acs(void);
void pci_enable_acs(struct pci_dev *dev);
bool pci_acs_enabled(struct pci_dev *pdev, u16 acs_flags);
bool pci_acs_path_enabled(struct pci_dev *start, struct pci_dev *end, u16 acs_flags);
int pci_set_vga_state(struct pci_dev *dev, bool decode, unsigned int command_bits, u32 flags);
int pci_setup(char *str);
ssize_t pci_set_resource_alignment_param(const char *buf, size_t count);
ssize_t pci_get_resource_alignment_param(char *buf, size_t size);
void pci_reassigndev_resource_alignment(struct pci_dev *dev);

// ---- driver binding (drivers/pci/pci-driver.cpp)
extern struct pci_driver pci_compat_driver;
extern const struct dev_pm_ops pci_dev_pm_ops;
int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name);
void pci_unregister_driver(struct pci_driver *drv);
const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev);
const struct pci_device_id *pci_match_device(struct pci_driver *drv, struct pci_dev *dev);
struct pci_dev *pci_dev_get(struct pci_dev *dev);
void pci_dev_put(struct pci_dev *dev);
struct pci_driver *pci_dev_driver(const struct pci_dev *dev);
int pci_add_dynid(struct pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
                  unsigned int subdevice, unsigned int class_, unsigned int class_mask, unsigned long driver_data);

// ---- power states (drivers/pci/pm.cpp)
void pci_pm_init(struct pci_dev *dev);
int pci_set_power_state(struct pci_dev *dev, pci_power_t state);
int pci_raw_set_power_state(struct pci_dev *dev, pci_power_t state);
int pci_platform_power_transition(struct pci_dev *dev, pci_power_t state);
int __pci_complete_power_transition(struct pci_dev *dev, pci_power_t state);
void pci_update_current_state(struct pci_dev *dev, pci_power_t state);
int pci_power_up(struct pci_dev *dev);
pci_power_t pci_choose_state(struct pci_dev *dev, pm_message_t state);
pci_power_t pci_target_state(struct pci_dev *dev);
int pci_prepare_to_sleep(struct pci_dev *dev);
int pci_back_from_sleep(struct pci_dev *dev);
int pci_finish_runtime_suspend(struct pci_dev *dev);
bool pci_dev_run_wake(struct pci_dev *dev);
int __pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool runtime, bool enable);
int pci_enable_wake(struct pci_dev *dev, pci_power_t state, bool enable);
int pci_wake_from_d3(struct pci_dev *dev, bool enable);
bool pci_pme_capable(struct pci_dev *dev, pci_power_t state);
void pci_pme_active(struct pci_dev *dev, bool enable);
bool pci_check_pme_status(struct pci_dev *dev);
int pci_pme_wakeup(struct pci_dev *dev, void *pme_poll_reset);
void pci_pme_wakeup_bus(struct pci_bus *bus);
void pci_wakeup(struct pci_dev *dev);
void pci_config_pm_runtime_get(struct pci_dev *dev);
void pci_config_pm_runtime_put(struct pci_dev *dev);
int pci_set_platform_pm(const struct pci_platform_pm_ops *ops);

// ---- reset and save/restore (drivers/pci/reset.cpp)
int pci_save_state(struct pci_dev *dev);
void pci_restore_state(struct pci_dev *dev);
struct pci_saved_state *pci_store_saved_state(struct pci_dev *dev);
int pci_load_saved_state(struct pci_dev *dev, struct pci_saved_state *state);
int pci_load_and_free_saved_state(struct pci_dev *dev, struct pci_saved_state **state);
struct pci_cap_saved_state *pci_find_saved_cap(struct pci_dev *dev, char cap);
struct pci_cap_saved_state *pci_find_saved_ext_cap(struct pci_dev *dev, u16 cap);
int pci_add_cap_save_buffer(struct pci_dev *dev, char cap, unsigned int size);
int pci_add_ext_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size);
void pci_allocate_cap_save_buffers(struct pci_dev *dev);
void pci_free_cap_save_buffers(struct pci_dev *dev);
int pci_reset_function(struct pci_dev *dev);
int pci_try_reset_function(struct pci_dev *dev);
int __pci_reset_function(struct pci_dev *dev);
int __pci_reset_function_locked(struct pci_dev *dev);
int pci_probe_reset_function(struct pci_dev *dev);
int pci_reset_bus(struct pci_bus *bus);
int pci_try_reset_bus(struct pci_bus *bus);
int pci_probe_reset_bus(struct pci_bus *bus);
int pci_reset_slot(struct pci_slot *slot);
int pci_try_reset_slot(struct pci_slot *slot);
int pci_probe_reset_slot(struct pci_slot *slot);
void pci_reset_bridge_secondary_bus(struct pci_dev *dev);
bool pci_wait_for_pending_transaction(struct pci_dev *dev);
int pci_set_pcie_reset_state(struct pci_dev *dev, enum pcie_reset_state state);

} // extern "C"

#define pci_register_driver(driver) __pci_register_driver(driver, nullptr, nullptr)

// ==== Quirks and fix-ups (drivers/pci/quirks.cpp, arch/x86/pci/fixup.cpp)

// Chipset limits on direct transfers between devices (`pci_pci_problems`).
#define PCIPCI_FAIL 0x01     // direct PCI-to-PCI transfers fail
#define PCIPCI_TRITON 0x02
#define PCIPCI_NATOMA 0x04
#define PCIPCI_VIAETBF 0x08
#define PCIPCI_VSFX 0x10
#define PCIPCI_ALIMAGIK 0x20
#define PCIAGP_FAIL 0x40     // direct PCI-to-AGP transfers fail

extern "C" {

extern unsigned int pci_pci_problems;
// An ISA bridge that hangs under ISA DMA with PCI traffic.
extern int isa_dma_bridge_buggy;

// Device-specific reset: 0 when done (or, with `probe`, possible),
// -ENOTTY when no method knows the device.
int pci_dev_specific_reset(struct pci_dev *dev, int probe);
// The function whose requester ID a device's DMA carries, referenced.
struct pci_dev *pci_get_dma_source(struct pci_dev *dev);
// 1 when the requested ACS controls are in force by other means, 0 when
// not, -ENOTTY when no method knows the device.
int pci_dev_specific_acs_enabled(struct pci_dev *dev, u16 acs_flags);
void pci_dev_specific_enable_acs(struct pci_dev *dev);

} // extern "C"

// ==== User-space views: sysfs files, /proc/bus/pci, expansion ROM and VPD
// (drivers/pci/pci-sysfs.cpp, proc.cpp, rom.cpp, vpd.cpp)

// How a mapping request's page offset is read: from the BAR's start
// (sysfs resource files) or as a bus address (/proc/bus/pci files).
enum pci_mmap_api { PCI_MMAP_SYSFS = 0, PCI_MMAP_PROCFS = 1 };
enum pci_mmap_state { pci_mmap_io = 0, pci_mmap_mem = 1 };

// VPD resource data tags.
#define PCI_VPD_LRDT 0x80 // a large tag: 16-bit length follows
#define PCI_VPD_LRDT_ID_STRING 0x82
#define PCI_VPD_LRDT_RO_DATA 0x90
#define PCI_VPD_LRDT_RW_DATA 0x91
#define PCI_VPD_LRDT_TAG_SIZE 3
#define PCI_VPD_SRDT_END 0x78
#define PCI_VPD_SRDT_LEN_MASK 0x07
#define PCI_VPD_SRDT_TAG_SIZE 1
#define PCI_VPD_INFO_FLD_HDR_SIZE 3

extern "C" {

// 0, or -EACCES before the late start-up step, or the first failure (what
// was made is undone).
int pci_create_sysfs_dev_files(struct pci_dev *dev);
void pci_remove_sysfs_dev_files(struct pci_dev *dev);
// 1 when the request lies wholly inside BAR `resno` in whole pages.
int pci_mmap_fits(struct pci_dev *pdev, int resno, struct vm_area_struct *vma, enum pci_mmap_api mmap_api);

int pci_proc_attach_device(struct pci_dev *dev);
int pci_proc_detach_device(struct pci_dev *dev);
int pci_proc_detach_bus(struct pci_bus *bus);

int pci_enable_rom(struct pci_dev *pdev);
void pci_disable_rom(struct pci_dev *pdev);
// The kernel address of the ROM with *size set to the length its images
// cover, or none.
void __iomem *pci_map_rom(struct pci_dev *pdev, size_t *size);
void pci_unmap_rom(struct pci_dev *pdev, void __iomem *rom);
// The length covered by the chain of valid images, never more than size.
size_t pci_get_rom_size(struct pci_dev *pdev, void __iomem *rom, size_t size);
void pci_cleanup_rom(struct pci_dev *pdev);
void __iomem *pci_platform_rom(struct pci_dev *pdev, size_t *size);
// Offsets into a VPD buffer, or -ENOENT.
int pci_vpd_find_tag(const u8 *buf, unsigned int off, unsigned int len, u8 rdt);
int pci_vpd_find_info_keyword(const u8 *buf, unsigned int off, unsigned int len, const char *kw);

} // extern "C"

// ==== Resource sizing and assignment, rescan, physical slots
// (drivers/pci/setup-res.cpp, setup-bus.cpp, slot.cpp)

// Whether bridge windows that firmware set may be released and regrown
// ("pci=realloc").
enum enable_type {
    undefined = -1,
    user_disabled = 0,
    auto_disabled = 1,
    user_enabled = 2,
    auto_enabled = 3,
};

// ==== Virtual channels, HyperTransport interrupts, the lost-interrupt
// report (drivers/pci/vc.cpp, htirq.cpp, irq.cpp)

enum pci_lost_interrupt_reason {
    PCI_LOST_IRQ_NO_INFORMATION = 0,
    PCI_LOST_IRQ_DISABLE_MSI = 1,
    PCI_LOST_IRQ_DISABLE_MSIX = 2,
    PCI_LOST_IRQ_DISABLE_ACPI = 3,
};

extern "C" {

extern enum enable_type pci_realloc_enable;
void pci_realloc_get_opt(const char *str);

// ---- one BAR (drivers/pci/setup-res.cpp)
int pci_claim_resource(struct pci_dev *dev, int resource);
int pci_assign_resource(struct pci_dev *dev, int resno);
int pci_reassign_resource(struct pci_dev *dev, int resno, resource_size_t addsize, resource_size_t min_align);
void pci_update_resource(struct pci_dev *dev, int resno);
int pci_enable_resources(struct pci_dev *dev, int mask);
void pci_disable_bridge_window(struct pci_dev *dev);
resource_size_t pci_resource_alignment(struct pci_dev *dev, struct resource *res);
resource_size_t pci_cardbus_resource_alignment(struct resource *res);
resource_size_t pci_sriov_resource_alignment(struct pci_dev *dev, int resno);

// ---- hierarchies (drivers/pci/setup-bus.cpp)
resource_size_t pcibios_window_alignment(struct pci_bus *bus, unsigned long type);
void pci_setup_bridge(struct pci_bus *bus);
void pci_setup_cardbus(struct pci_bus *bus);
void pci_bus_size_bridges(struct pci_bus *bus);
void __pci_bus_size_bridges(struct pci_bus *bus, struct list_head *realloc_head);
void pci_bus_assign_resources(const struct pci_bus *bus);
void __pci_bus_assign_resources(const struct pci_bus *bus, struct list_head *realloc_head,
                                struct list_head *fail_head);
void pci_assign_unassigned_root_bus_resources(struct pci_bus *bus);
void pci_assign_unassigned_resources(void);
void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge);
void pci_assign_unassigned_bus_resources(struct pci_bus *bus);
// pci_rescan_bus and pci_rescan_bus_bridge_resize are declared with the
// enumeration above; both want `pci_lock_rescan_remove` held.

// ---- physical slots (drivers/pci/slot.cpp)
extern struct kset *pci_slots_kset;
struct pci_slot *pci_create_slot(struct pci_bus *parent, int slot_nr, const char *name,
                                 struct hotplug_slot *hotplug);
void pci_destroy_slot(struct pci_slot *slot);
void pci_hp_create_module_link(struct pci_slot *slot);
void pci_hp_remove_module_link(struct pci_slot *slot);
// Save buffers for every VC capability kind present, sized here.
void pci_allocate_vc_save_buffers(struct pci_dev *dev);
int pci_save_vc_state(struct pci_dev *dev);
void pci_restore_vc_state(struct pci_dev *dev);
// Polls the word at `pos` until `mask` clears; false when it stays set.
bool pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask);
// What a driver whose interrupt never comes should turn off, reported.
enum pci_lost_interrupt_reason pci_lost_interrupt(struct pci_dev *pdev);

} // extern "C"

// ==== SR-IOV, ATS, PRI and PASID (drivers/pci/iov.cpp, ats.cpp)
extern "C" {

int pci_iov_init(struct pci_dev *dev);
void pci_iov_release(struct pci_dev *dev);
int pci_iov_resource_bar(struct pci_dev *dev, int resno, enum pci_bar_type *type);
resource_size_t pci_sriov_resource_alignment(struct pci_dev *dev, int resno);
void pci_restore_iov_state(struct pci_dev *dev);
// Bus numbers above `bus` that the VFs of its PFs need.
int pci_iov_bus_range(struct pci_bus *bus);
int pci_enable_sriov(struct pci_dev *dev, int nr_virtfn);
void pci_disable_sriov(struct pci_dev *dev);
int pci_num_vf(struct pci_dev *dev);
int pci_vfs_assigned(struct pci_dev *dev);
int pci_sriov_set_totalvfs(struct pci_dev *dev, u16 numvfs);
int pci_sriov_get_totalvfs(struct pci_dev *dev);

int pci_enable_ats(struct pci_dev *dev, int ps);
void pci_disable_ats(struct pci_dev *dev);
void pci_restore_ats_state(struct pci_dev *dev);
int pci_ats_queue_depth(struct pci_dev *dev);
int pci_enable_pri(struct pci_dev *pdev, u32 reqs);
void pci_disable_pri(struct pci_dev *pdev);
int pci_reset_pri(struct pci_dev *pdev);
int pci_enable_pasid(struct pci_dev *pdev, int features);
void pci_disable_pasid(struct pci_dev *pdev);
int pci_pasid_features(struct pci_dev *pdev);
int pci_max_pasids(struct pci_dev *pdev);

} // extern "C"
