// Plug and Play: legacy devices found by firmware or by the ISA PnP
// isolation protocol, presented as devices on one bus, "pnp".
//
// An enumerator (ACPI, the PnP BIOS, ISA PnP) registers a protocol, fills
// devices (ids, current resources, possible options) and adds them; drivers
// bind by PnP id.  Every list here (protocols, devices, cards, card drivers)
// and every device's attach status change under pnp_lock, a spinlock that
// is never held across a driver call or a device registration.  The
// resource lists of one device are serialised by pnp_res_mutex between the
// manager and the sysfs writer; enumeration fills them before the device is
// visible.
#pragma once

#include <tovix/bitops.h>
#include <tovix/device.h>
#include <tovix/gfp.h>
#include <tovix/ioport.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

struct proc_dir_entry;

#define PNP_ID_LEN 8
#define PNP_NAME_LEN 50
#define PNP_MAX_DEVICES 8

// Device capabilities.
#define PNP_READ 0x0001
#define PNP_WRITE 0x0002
#define PNP_DISABLE 0x0004
#define PNP_CONFIGURABLE 0x0008
#define PNP_REMOVABLE 0x0010

// Driver flags.
#define PNP_DRIVER_RES_DO_NOT_CHANGE 0x0001
#define PNP_DRIVER_RES_DISABLE 0x0003

// Resource flags beyond the shared ones.
#define IORESOURCE_AUTO 0x40000000ul
#ifndef IORESOURCE_BITS
#define IORESOURCE_BITS 0x000000fful
#endif
// What an assigned memory range inherits from its option.
#define PNP_RES_MEM_CACHEABLE 0x00008000ul
#define PNP_RES_MEM_RANGELENGTH 0x00010000ul
#define PNP_RES_MEM_SHADOWABLE 0x00020000ul

// Option flags: dependent bit, set number, priority.
#define PNP_OPTION_DEPENDENT 0x80000000u
#define PNP_OPTION_SET_MASK 0xffffu
#define PNP_OPTION_SET_SHIFT 12
#define PNP_OPTION_PRIORITY_MASK 0xfffu
#define PNP_OPTION_PRIORITY_SHIFT 0

#define PNP_RES_PRIORITY_PREFERRED 0
#define PNP_RES_PRIORITY_ACCEPTABLE 1
#define PNP_RES_PRIORITY_FUNCTIONAL 2
#define PNP_RES_PRIORITY_INVALID PNP_OPTION_PRIORITY_MASK

// Port option flags.
#define IORESOURCE_IO_16BIT_ADDR (1 << 0)
#define IORESOURCE_IO_FIXED (1 << 1)
// Memory option flags.
#define IORESOURCE_MEM_WRITEABLE (1 << 0)
#define IORESOURCE_MEM_CACHEABLE (1 << 1)
#define IORESOURCE_MEM_RANGELENGTH (1 << 2)
#define IORESOURCE_MEM_TYPE_MASK (3 << 3)
#define IORESOURCE_MEM_8BIT (0 << 3)
#define IORESOURCE_MEM_16BIT (1 << 3)
#define IORESOURCE_MEM_8AND16BIT (2 << 3)
#define IORESOURCE_MEM_32BIT (3 << 3)
#define IORESOURCE_MEM_SHADOWABLE (1 << 5)
#define IORESOURCE_MEM_EXPANSIONROM (1 << 6)
// IRQ option flags.
#define IORESOURCE_IRQ_HIGHEDGE (1 << 0)
#define IORESOURCE_IRQ_LOWEDGE (1 << 1)
#define IORESOURCE_IRQ_HIGHLEVEL (1 << 2)
#define IORESOURCE_IRQ_LOWLEVEL (1 << 3)
#define IORESOURCE_IRQ_SHAREABLE (1 << 4)
#define IORESOURCE_IRQ_OPTIONAL (1 << 5)
// DMA option flags.
#define IORESOURCE_DMA_TYPE_MASK (3 << 0)
#define IORESOURCE_DMA_8BIT (0 << 0)
#define IORESOURCE_DMA_8AND16BIT (1 << 0)
#define IORESOURCE_DMA_16BIT (2 << 0)
#define IORESOURCE_DMA_MASTER (1 << 2)
#define IORESOURCE_DMA_BYTE (1 << 3)
#define IORESOURCE_DMA_WORD (1 << 4)
#define IORESOURCE_DMA_SPEED_MASK (3 << 6)
#define IORESOURCE_DMA_COMPATIBLE (0 << 6)
#define IORESOURCE_DMA_TYPEA (1 << 6)
#define IORESOURCE_DMA_TYPEB (2 << 6)
#define IORESOURCE_DMA_TYPEF (3 << 6)

#define PNP_IRQ_NR 256

struct pnp_protocol;
struct pnp_card;
struct pnp_driver;
struct pnp_card_driver;
struct pnp_card_link;

struct pnp_id {
    char id[PNP_ID_LEN];
    struct pnp_id *next;
};

struct pnp_resource {
    struct list_head list;
    struct resource res;
};

struct pnp_port {
    resource_size_t min, max, align, size;
    unsigned char flags;
};

struct pnp_mem {
    resource_size_t min, max, align, size;
    unsigned char flags;
};

struct pnp_irq_mask {
    DECLARE_BITMAP(bits, PNP_IRQ_NR);
};

struct pnp_irq {
    struct pnp_irq_mask map;
    unsigned char flags;
};

struct pnp_dma {
    unsigned char map;
    unsigned char flags;
};

struct pnp_option {
    struct list_head list;
    unsigned int flags;
    unsigned long type;
    union pnp_option_range {
        struct pnp_port port;
        struct pnp_mem mem;
        struct pnp_irq irq;
        struct pnp_dma dma;
    } u;
};
using pnp_option_range = pnp_option::pnp_option_range;

struct pnp_dev {
    struct device dev;
    u64 dma_mask;
    unsigned int number;
    int status;

    struct list_head global_list;
    struct list_head protocol_list;
    struct list_head card_list;
    struct list_head rdev_list;

    struct pnp_protocol *protocol;
    struct pnp_card *card;
    struct pnp_driver *driver;
    struct pnp_card_link *card_link;

    struct pnp_id *id;

    int active;
    int capabilities;
    unsigned int num_dependent_sets;
    struct list_head resources;
    struct list_head options;

    char name[PNP_NAME_LEN];
    int flags;
    struct proc_dir_entry *procent;
    void *data;
};

struct pnp_card {
    struct device dev;
    unsigned char number;
    struct list_head global_list;
    struct list_head protocol_list;
    struct list_head devices;

    struct pnp_protocol *protocol;
    struct pnp_id *id;

    char name[PNP_NAME_LEN];
    unsigned char pnpver;
    unsigned char productver;
    unsigned int serial;
    unsigned char checksum;
    struct proc_dir_entry *procdir;
};

struct pnp_card_link {
    struct pnp_card *card;
    struct pnp_card_driver *driver;
    void *driver_data;
    pm_message_t pm_state;
};

struct pnp_protocol {
    struct list_head protocol_list;
    const char *name;

    int (*get)(struct pnp_dev *dev);
    int (*set)(struct pnp_dev *dev);
    int (*disable)(struct pnp_dev *dev);

    bool (*can_wakeup)(struct pnp_dev *dev);
    int (*suspend)(struct pnp_dev *dev, pm_message_t state);
    int (*resume)(struct pnp_dev *dev);

    unsigned char number;
    struct device dev;
    struct list_head cards;
    struct list_head devices;
};

struct pnp_device_id {
    char id[PNP_ID_LEN];
    unsigned long driver_data;
};

struct pnp_card_device_id {
    char id[PNP_ID_LEN];
    unsigned long driver_data;
    struct {
        char id[PNP_ID_LEN];
    } devs[PNP_MAX_DEVICES];
};

struct pnp_driver {
    const char *name;
    const struct pnp_device_id *id_table;
    unsigned int flags;
    int (*probe)(struct pnp_dev *dev, const struct pnp_device_id *dev_id);
    void (*remove)(struct pnp_dev *dev);
    void (*shutdown)(struct pnp_dev *dev);
    int (*suspend)(struct pnp_dev *dev, pm_message_t state);
    int (*resume)(struct pnp_dev *dev);
    struct device_driver driver;
};

struct pnp_card_driver {
    struct list_head global_list;
    const char *name;
    const struct pnp_card_device_id *id_table;
    unsigned int flags;
    int (*probe)(struct pnp_card_link *card, const struct pnp_card_device_id *card_id);
    void (*remove)(struct pnp_card_link *card);
    int (*suspend)(struct pnp_card_link *card, pm_message_t state);
    int (*resume)(struct pnp_card_link *card);
    struct pnp_driver link;
};

struct pnp_fixup {
    char id[PNP_ID_LEN];
    void (*quirk_function)(struct pnp_dev *dev);
};

static inline struct pnp_dev *to_pnp_dev(struct device *d) { return container_of(d, struct pnp_dev, dev); }
static inline struct pnp_card *to_pnp_card(struct device *d) { return container_of(d, struct pnp_card, dev); }
static inline struct pnp_protocol *to_pnp_protocol(struct device *d)
{
    return container_of(d, struct pnp_protocol, dev);
}
static inline struct pnp_driver *to_pnp_driver(struct device_driver *d)
{
    return container_of(d, struct pnp_driver, driver);
}
static inline struct pnp_card_driver *to_pnp_card_driver(struct pnp_driver *d)
{
    return container_of(d, struct pnp_card_driver, link);
}
static inline void *pnp_get_drvdata(struct pnp_dev *p) { return dev_get_drvdata(&p->dev); }
static inline void pnp_set_drvdata(struct pnp_dev *p, void *data) { dev_set_drvdata(&p->dev, data); }
static inline void *pnp_get_card_drvdata(struct pnp_card_link *l) { return l->driver_data; }
static inline void pnp_set_card_drvdata(struct pnp_card_link *l, void *data) { l->driver_data = data; }

static inline bool pnp_can_read(const struct pnp_dev *dev)
{
    return dev->protocol->get && (dev->capabilities & PNP_READ);
}
static inline bool pnp_can_write(const struct pnp_dev *dev)
{
    return dev->protocol->set && (dev->capabilities & PNP_WRITE);
}
static inline bool pnp_can_disable(const struct pnp_dev *dev)
{
    return dev->protocol->disable && (dev->capabilities & PNP_DISABLE);
}
static inline bool pnp_can_configure(const struct pnp_dev *dev)
{
    return !dev->active && (dev->capabilities & PNP_CONFIGURABLE);
}

static inline bool pnp_option_is_dependent(const struct pnp_option *o)
{
    return (o->flags & PNP_OPTION_DEPENDENT) != 0;
}
static inline unsigned int pnp_option_set(const struct pnp_option *o)
{
    return (o->flags >> PNP_OPTION_SET_SHIFT) & PNP_OPTION_SET_MASK;
}
static inline unsigned int pnp_option_priority(const struct pnp_option *o)
{
    return (o->flags >> PNP_OPTION_PRIORITY_SHIFT) & PNP_OPTION_PRIORITY_MASK;
}
static inline resource_size_t pnp_resource_len(const struct resource *res)
{
    if (res->start == 0 && res->end == 0)
        return 0;
    return res->end - res->start + 1;
}

// Lists and locks of the core.
extern struct list_head pnp_global;
extern struct list_head pnp_protocols;
extern struct list_head pnp_cards;
extern struct list_head pnp_card_drivers;
extern spinlock_t pnp_lock;
extern struct mutex pnp_res_mutex;
extern struct bus_type pnp_bus_type;
extern const struct attribute_group *pnp_dev_groups[];
extern const struct pnp_fixup pnp_fixups[];

// Boot-time reservations ("pnp_reserve_*="); unset entries are -1.
extern int pnp_reserve_irq[16];
extern int pnp_reserve_dma[8];
extern int pnp_reserve_io[16];
extern int pnp_reserve_mem[16];

extern "C" {
extern int pnp_platform_devices;

// core
int pnp_register_protocol(struct pnp_protocol *protocol);
void pnp_unregister_protocol(struct pnp_protocol *protocol);
struct pnp_dev *pnp_alloc_dev(struct pnp_protocol *protocol, int id, const char *pnpid);
int pnp_add_device(struct pnp_dev *dev);
int __pnp_add_device(struct pnp_dev *dev);
void __pnp_remove_device(struct pnp_dev *dev);
struct pnp_card *pnp_alloc_card(struct pnp_protocol *protocol, int id, const char *pnpid);
int pnp_add_card(struct pnp_card *card);
void pnp_remove_card(struct pnp_card *card);
int pnp_add_card_device(struct pnp_card *card, struct pnp_dev *dev);
void pnp_remove_card_device(struct pnp_dev *dev);
void *pnp_alloc(long size);
void pnp_free_resources(struct pnp_dev *dev);

// drivers and ids
struct pnp_id *pnp_add_id(struct pnp_dev *dev, const char *id);
struct pnp_id *pnp_add_card_id(struct pnp_card *card, const char *id);
int compare_pnp_id(struct pnp_id *pos, const char *id);
const struct pnp_device_id *pnp_match_device(const struct pnp_driver *drv, const struct pnp_dev *dev);
int pnp_device_attach(struct pnp_dev *pnp_dev);
void pnp_device_detach(struct pnp_dev *pnp_dev);
int pnp_register_driver(struct pnp_driver *drv);
void pnp_unregister_driver(struct pnp_driver *drv);
int pnp_register_card_driver(struct pnp_card_driver *drv);
void pnp_unregister_card_driver(struct pnp_card_driver *drv);
int pnp_card_probe(struct pnp_card *card, struct pnp_card_driver *drv);
struct pnp_dev *pnp_request_card_device(struct pnp_card_link *clink, const char *id, struct pnp_dev *from);
void pnp_release_card_device(struct pnp_dev *dev);

// resources and options
struct resource *pnp_get_resource(struct pnp_dev *dev, unsigned long type, unsigned int num);
struct pnp_resource *pnp_add_resource(struct pnp_dev *dev, struct resource *res);
struct pnp_resource *pnp_add_irq_resource(struct pnp_dev *dev, int irq, int flags);
struct pnp_resource *pnp_add_dma_resource(struct pnp_dev *dev, int dma, int flags);
struct pnp_resource *pnp_add_io_resource(struct pnp_dev *dev, resource_size_t start, resource_size_t end,
                                         int flags);
struct pnp_resource *pnp_add_mem_resource(struct pnp_dev *dev, resource_size_t start, resource_size_t end,
                                          int flags);
struct pnp_resource *pnp_add_bus_resource(struct pnp_dev *dev, resource_size_t start, resource_size_t end);
void pnp_init_resources(struct pnp_dev *dev);
void pnp_clean_resource_table(struct pnp_dev *dev);
unsigned int pnp_new_dependent_set_number(struct pnp_dev *dev, int priority);
int pnp_register_irq_resource(struct pnp_dev *dev, unsigned int option_flags, struct pnp_irq_mask *map,
                              unsigned char flags);
int pnp_register_dma_resource(struct pnp_dev *dev, unsigned int option_flags, unsigned char map,
                              unsigned char flags);
int pnp_register_port_resource(struct pnp_dev *dev, unsigned int option_flags, resource_size_t min,
                               resource_size_t max, resource_size_t align, resource_size_t size,
                               unsigned char flags);
int pnp_register_mem_resource(struct pnp_dev *dev, unsigned int option_flags, resource_size_t min,
                              resource_size_t max, resource_size_t align, resource_size_t size,
                              unsigned char flags);
void pnp_free_options(struct pnp_dev *dev);
int pnp_possible_config(struct pnp_dev *dev, int type, resource_size_t start, resource_size_t size);
int pnp_range_reserved(resource_size_t start, resource_size_t end);
int pnp_is_active(struct pnp_dev *dev);
int pnp_check_port(struct pnp_dev *dev, struct resource *res);
int pnp_check_mem(struct pnp_dev *dev, struct resource *res);
int pnp_check_irq(struct pnp_dev *dev, struct resource *res);
int pnp_check_dma(struct pnp_dev *dev, struct resource *res);
char *pnp_resource_type_name(struct resource *res);
void pnp_eisa_id_to_string(u32 id, char *str);

// manager
int pnp_assign_resources(struct pnp_dev *dev, int set);
int pnp_auto_config_dev(struct pnp_dev *dev);
int pnp_start_dev(struct pnp_dev *dev);
int pnp_stop_dev(struct pnp_dev *dev);
int pnp_activate_dev(struct pnp_dev *dev);
int pnp_disable_dev(struct pnp_dev *dev);

// quirks
void pnp_fixup_device(struct pnp_dev *dev);

// sysfs text, shared by the attribute files and their tests
ssize_t pnp_show_options(struct pnp_dev *dev, char *buf);
ssize_t pnp_show_resources(struct pnp_dev *dev, char *buf);
ssize_t pnp_store_resources(struct pnp_dev *dev, const char *ubuf, size_t count);

// old-style lookup
void pnp_convert_id(char *buf, unsigned short vendor, unsigned short device);
struct pnp_card *pnp_find_card(unsigned short vendor, unsigned short device, struct pnp_card *from);
struct pnp_dev *pnp_find_dev(struct pnp_card *card, unsigned short vendor, unsigned short function,
                             struct pnp_dev *from);

// enumerators
extern struct pnp_protocol pnpacpi_protocol;
extern struct pnp_protocol pnpbios_protocol;
extern struct pnp_protocol isapnp_protocol;
int isapnp_present(void);
int isapnp_cfg_begin(int csn, int logdev);
int isapnp_cfg_end(void);
void isapnp_write_byte(unsigned char idx, unsigned char val);

// PnP BIOS fault recovery (the exception fix-up reads these).
extern int pnp_bios_is_utter_crap;
extern u32 pnp_bios_fault_esp;
extern u32 pnp_bios_fault_eip;
} // extern "C"

static inline unsigned int pnp_new_dependent_set(struct pnp_dev *dev, int priority)
{
    return pnp_new_dependent_set_number(dev, priority);
}

// Range-for over a device's current resources and options.
#define pnp_for_each_res(pnp_res, dev) list_for_each_entry(pnp_res, &(dev)->resources, list)
#define pnp_for_each_option(option, dev) list_for_each_entry(option, &(dev)->options, list)
#define card_for_each_dev(card, dev) list_for_each_entry(dev, &(card)->devices, card_list)
#define protocol_for_each_card(protocol, card) list_for_each_entry(card, &(protocol)->cards, protocol_list)
#define protocol_for_each_dev(protocol, dev) list_for_each_entry(dev, &(protocol)->devices, protocol_list)
#define pnp_for_each_dev(dev) list_for_each_entry(dev, &pnp_global, global_list)
#define pnp_for_each_card(card) list_for_each_entry(card, &pnp_cards, global_list)
