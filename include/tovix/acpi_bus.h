// ACPI device objects and the "acpi" bus: one acpi_device per namespace
// object that is (or was once) present, the drivers and scan handlers
// that claim them, the hot-plug context, and the evaluation helpers the
// rest of the glue is written against.
#pragma once

#include <tovix/acpi.h>
#include <tovix/acpi/kit.h>
#include <tovix/acpi/kit_hw.h>
#include <tovix/device.h>
#include <tovix/ioport.h>
#include <tovix/kobject.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/types.h>

struct notifier_block;
struct kobj_uevent_env;
struct module;
struct platform_device;

// ---- ID tables -----------------------------------------------------------
#define ACPI_ID_LEN 9
struct acpi_device_id {
    char id[ACPI_ID_LEN];
    unsigned long driver_data;
};

// ---- device object -------------------------------------------------------
#define ACPI_BUS_TYPE_DEVICE 0
#define ACPI_BUS_TYPE_POWER 1
#define ACPI_BUS_TYPE_PROCESSOR 2
#define ACPI_BUS_TYPE_THERMAL 3
#define ACPI_BUS_TYPE_POWER_BUTTON 4
#define ACPI_BUS_TYPE_SLEEP_BUTTON 5

// Device and system power states come with the kit's hardware interface.
#define ACPI_STATE_D3 ACPI_STATE_D3_COLD
#define ACPI_D_STATES_MAX ACPI_STATE_D3_COLD
#define ACPI_D_STATE_COUNT 5

// Notification values.
#define ACPI_NOTIFY_BUS_CHECK 0x00
#define ACPI_NOTIFY_DEVICE_CHECK 0x01
#define ACPI_NOTIFY_DEVICE_WAKE 0x02
#define ACPI_NOTIFY_EJECT_REQUEST 0x03
#define ACPI_NOTIFY_DEVICE_CHECK_LIGHT 0x04
#define ACPI_NOTIFY_FREQUENCY_MISMATCH 0x05
#define ACPI_NOTIFY_BUS_MODE_MISMATCH 0x06
#define ACPI_NOTIFY_POWER_FAULT 0x07
// The event a fixed-hardware button's driver sees.
#define ACPI_FIXED_HARDWARE_EVENT 0x100
// The source code of an eject the OS asked for (sysfs "eject").
#define ACPI_OST_EC_OSPM_EJECT 0x103

// _OST status codes.
#define ACPI_OST_SC_SUCCESS 0x0
#define ACPI_OST_SC_NON_SPECIFIC_FAILURE 0x1
#define ACPI_OST_SC_UNRECOGNIZED_NOTIFY 0x2
#define ACPI_OST_SC_EJECT_NOT_SUPPORTED 0x80
#define ACPI_OST_SC_DEVICE_IN_USE 0x81
#define ACPI_OST_SC_DEVICE_BUSY 0x82
#define ACPI_OST_SC_EJECT_DEPENDENCY_BUSY 0x83
#define ACPI_OST_SC_EJECT_IN_PROGRESS 0x84

// acpi_driver flags: see every notification through acpi_bus_notify.
#define ACPI_DRIVER_ALL_NOTIFY_EVENTS 0x1

#define ACPI_MAX_HANDLES 10
struct acpi_handle_list {
    u32 count;
    acpi_handle handles[ACPI_MAX_HANDLES];
};

struct acpi_device;

// A scan handler's hot-plug policy (the sysfs directory under
// /sys/firmware/acpi/hotplug).
struct acpi_hotplug_profile {
    struct kobject kobj;
    int (*scan_dependent)(struct acpi_device *adev);
    void (*notify_online)(struct acpi_device *adev);
    bool enabled : 1;
    bool demand_offline : 1;
};

struct acpi_scan_handler {
    const struct acpi_device_id *ids; // ends with an empty ID
    struct list_head list_node;
    bool (*match)(const char *idstr, const struct acpi_device_id **matchid);
    // >0 attached, 0 not ours, <0 error.
    int (*attach)(struct acpi_device *adev, const struct acpi_device_id *id);
    void (*detach)(struct acpi_device *adev);
    void (*bind)(struct device *phys_dev);
    void (*unbind)(struct device *phys_dev);
    struct acpi_hotplug_profile hotplug;
};

struct acpi_hotplug_context {
    struct acpi_device *self;
    int (*notify)(struct acpi_device *adev, u32 type);
    void (*uevent)(struct acpi_device *adev, u32 type);
    void (*fixup)(struct acpi_device *adev);
};

using acpi_op_add = int (*)(struct acpi_device *device);
using acpi_op_remove = int (*)(struct acpi_device *device);
using acpi_op_notify = void (*)(struct acpi_device *device, u32 event);

struct acpi_device_ops {
    acpi_op_add add;
    acpi_op_remove remove;
    acpi_op_notify notify;
};

struct acpi_driver {
    char name[80];
    char class_[80]; // "class" is a keyword here
    const struct acpi_device_id *ids;
    unsigned int flags;
    struct acpi_device_ops ops;
    struct device_driver drv;
    struct module *owner;
};

// _STA bits.
struct acpi_device_status {
    u32 present : 1;
    u32 enabled : 1;
    u32 show_in_ui : 1;
    u32 functional : 1;
    u32 battery_present : 1;
    u32 reserved : 27;
};

struct acpi_device_flags {
    u32 dynamic_status : 1;
    u32 removable : 1;
    u32 ejectable : 1;
    u32 power_manageable : 1;
    u32 match_driver : 1;
    u32 initialized : 1;
    u32 visited : 1;
    u32 no_hotplug : 1;
    u32 hotplug_notify : 1;
    u32 is_dock_station : 1;
    u32 reserved : 22;
};

struct acpi_device_dir {
    void *entry;
};

using acpi_bus_id = char[8];
using acpi_bus_address = u64;
using acpi_device_name = char[40];
using acpi_device_class = char[20];

struct acpi_hardware_id {
    struct list_head list;
    char *id;
};

struct acpi_pnp_type {
    u32 hardware_id : 1;
    u32 bus_address : 1;
    u32 platform_id : 1;
    u32 reserved : 29;
};

struct acpi_device_pnp {
    acpi_bus_id bus_id;
    struct acpi_pnp_type type;
    acpi_bus_address bus_address;
    char *unique_id;
    struct list_head ids; // of acpi_hardware_id; the first is the HID
    acpi_device_name device_name;
    acpi_device_class device_class;
    union acpi_object *str_obj; // _STR, or null
};

#define acpi_device_bid(d) ((d)->pnp.bus_id)
#define acpi_device_adr(d) ((d)->pnp.bus_address)
#define acpi_device_name(d) ((d)->pnp.device_name)
#define acpi_device_class(d) ((d)->pnp.device_class)

struct acpi_device_power_flags {
    u32 explicit_get : 1;
    u32 power_resources : 1;
    u32 inrush_current : 1;
    u32 power_removed : 1;
    u32 ignore_parent : 1;
    u32 dsw_present : 1;
    u32 reserved : 26;
};

struct acpi_device_power_state {
    struct {
        u8 valid : 1;
        u8 os_accessible : 1;
        u8 explicit_set : 1;
        u8 reserved : 5;
    } flags;
    int power;   // milliwatts, -1 unknown
    int latency; // microseconds, -1 unknown
    struct list_head resources; // of acpi_power_resource_entry
};

struct acpi_device_power {
    int state;
    struct acpi_device_power_flags flags;
    struct acpi_device_power_state states[ACPI_D_STATE_COUNT];
};

struct acpi_device_perf_flags {
    u8 reserved : 8;
};
struct acpi_device_perf {
    int state;
    struct acpi_device_perf_flags flags;
    int state_count;
    void *states;
};

struct acpi_device_wakeup_flags {
    u8 valid : 1;
    u8 run_wake : 1;
    u8 notifier_present : 1;
    u8 reserved : 5;
};

struct acpi_device_wakeup {
    acpi_handle gpe_device; // null: the FADT's GPE blocks
    u64 gpe_number;
    u64 sleep_state;
    struct list_head resources;
    struct acpi_device_wakeup_flags flags;
    int prepare_count;
};

struct acpi_device_physical_node {
    unsigned int node_id;
    struct list_head node;
    struct device *dev;
    bool put_online : 1;
};

struct acpi_device {
    int device_type;
    acpi_handle handle; // null for the fixed buttons
    struct acpi_device *parent;
    struct list_head children;
    struct list_head node;
    struct list_head wakeup_list;
    struct list_head del_list;
    struct acpi_device_status status;
    struct acpi_device_flags flags;
    struct acpi_device_pnp pnp;
    struct acpi_device_power power;
    struct acpi_device_wakeup wakeup;
    struct acpi_device_perf performance;
    struct acpi_device_dir dir;
    struct acpi_scan_handler *handler;
    struct acpi_hotplug_context *hp;
    struct acpi_driver *driver;
    void *driver_data;
    struct device dev;
    unsigned int physical_node_count;
    struct list_head physical_node_list;
    struct mutex physical_node_lock;
    void (*remove)(struct acpi_device *adev);
};

static inline void *acpi_driver_data(struct acpi_device *d) { return d->driver_data; }
#define to_acpi_device(d) container_of(d, struct acpi_device, dev)
#define to_acpi_driver(d) container_of(d, struct acpi_driver, drv)

static inline struct acpi_device *ACPI_COMPANION(const struct device *dev)
{
    return dev->acpi_node.companion;
}
static inline void ACPI_COMPANION_SET(struct device *dev, struct acpi_device *adev)
{
    dev->acpi_node.companion = adev;
}
static inline acpi_handle ACPI_HANDLE(const struct device *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    return adev ? adev->handle : nullptr;
}
#define ACPI_HANDLE_SET(dev, h) ACPI_COMPANION_SET(dev, acpi_bus_get_acpi_device_noref(h))

static inline void acpi_set_device_status(struct acpi_device *adev, u32 sta)
{
    adev->status.present = sta & ACPI_STA_DEVICE_PRESENT ? 1 : 0;
    adev->status.enabled = sta & ACPI_STA_DEVICE_ENABLED ? 1 : 0;
    adev->status.show_in_ui = sta & ACPI_STA_DEVICE_UI ? 1 : 0;
    adev->status.functional = sta & ACPI_STA_DEVICE_FUNCTIONING ? 1 : 0;
    adev->status.battery_present = sta & 0x10 ? 1 : 0;
    adev->status.reserved = sta >> 5;
}
static inline u32 acpi_device_status_value(const struct acpi_device *adev)
{
    return adev->status.present | adev->status.enabled << 1 | adev->status.show_in_ui << 2 |
           adev->status.functional << 3 | adev->status.battery_present << 4 |
           adev->status.reserved << 5;
}
static inline bool acpi_device_is_present(struct acpi_device *adev)
{
    if (adev->status.present || adev->status.functional)
        return true;
    adev->flags.initialized = false;
    return false;
}
static inline void acpi_set_hp_context(struct acpi_device *adev, struct acpi_hotplug_context *hp)
{
    hp->self = adev;
    adev->hp = hp;
}
static inline bool acpi_device_can_wakeup(struct acpi_device *adev)
{
    return adev->wakeup.flags.valid;
}
static inline bool acpi_device_can_poweroff(struct acpi_device *adev)
{
    return adev->power.states[ACPI_STATE_D3_COLD].flags.os_accessible;
}

// An event for acpi_notifier_call_chain's members.
struct acpi_bus_event {
    struct list_head node;
    acpi_device_class device_class;
    acpi_bus_id bus_id;
    u32 type;
    u32 data;
};

// Platform-wide and device _OSC.
struct acpi_osc_context {
    char *uuid_str; // 36 characters
    int rev;
    struct acpi_buffer cap; // list of 32-bit capability words
    struct acpi_buffer ret; // allocated here, freed by the caller
};
#define OSC_QUERY_DWORD 0
#define OSC_SUPPORT_DWORD 1
#define OSC_CONTROL_DWORD 2
#define OSC_QUERY_ENABLE 0x00000001
#define OSC_REQUEST_ERROR 0x00000002
#define OSC_INVALID_UUID_ERROR 0x00000004
#define OSC_INVALID_REVISION_ERROR 0x00000008
#define OSC_CAPABILITIES_MASK_ERROR 0x00000010
// Platform-wide capabilities.
#define OSC_SB_PAD_SUPPORT 0x00000001
#define OSC_SB_PPC_OST_SUPPORT 0x00000002
#define OSC_SB_PR3_SUPPORT 0x00000004
#define OSC_SB_HOTPLUG_OST_SUPPORT 0x00000008
#define OSC_SB_APEI_SUPPORT 0x00000010

// Bus types that find companions for their physical devices.
struct acpi_bus_type {
    struct list_head list;
    const char *name;
    bool (*match)(struct device *dev);
    struct acpi_device *(*find_companion)(struct device *dev);
    void (*setup)(struct device *dev);
    void (*cleanup)(struct device *dev);
};

// Flag bits of resources built from ACPI descriptors, beside the type.
#define ACPI_RES_MEM_WRITEABLE 0x01ul
#define ACPI_RES_IO_16BIT_ADDR 0x01ul
#define ACPI_RES_IRQ_HIGHEDGE 0x01ul
#define ACPI_RES_IRQ_LOWEDGE 0x02ul
#define ACPI_RES_IRQ_HIGHLEVEL 0x04ul
#define ACPI_RES_IRQ_LOWLEVEL 0x08ul
#define ACPI_RES_IRQ_SHAREABLE 0x10ul

// A list of resources read from _CRS.
struct resource_list_entry {
    struct list_head node;
    struct resource res;
};

struct acpi_resource;

// _PLD, the physical location of a device (the first four words of its
// buffer).
#define ACPI_PLD_REV1_BUFFER_SIZE 16
struct acpi_pld_info {
    u8 revision;
    u8 ignore_color;
    u32 color;
    u16 width;
    u16 height;
    u8 user_visible;
    u8 dock;
    u8 lid;
    u8 panel;
    u8 vertical_position;
    u8 horizontal_position;
    u8 shape;
    u8 group_orientation;
    u8 group_token;
    u8 group_position;
    u8 bay;
    u8 ejectable;
    u8 ospm_eject_required;
    u8 cabinet_number;
    u8 card_cage_number;
    u8 reference;
    u8 rotation;
    u8 order;
};

extern "C" {

// ---- global state --------------------------------------------------------
extern struct acpi_device *acpi_root;
extern struct bus_type acpi_bus_type;
extern struct mutex acpi_device_lock;
extern struct list_head acpi_wakeup_device_list;
extern bool acpi_force_hot_remove;
extern struct kobject *acpi_kobj;
extern bool osc_sb_apei_support_acked;

// ---- evaluation helpers --------------------------------------------------
acpi_status acpi_evaluate_integer(acpi_handle handle, const char *pathname,
                                  struct acpi_object_list *arguments, unsigned long long *data);
acpi_status acpi_evaluate_reference(acpi_handle handle, const char *pathname,
                                    struct acpi_object_list *arguments,
                                    struct acpi_handle_list *list);
// Format letters: 'N' number, 'S' string, 'B' buffer.
acpi_status acpi_extract_package(union acpi_object *package, struct acpi_buffer *format,
                                 struct acpi_buffer *buffer);
acpi_status acpi_evaluate_ost(acpi_handle handle, u32 source_event, u32 status_code,
                              struct acpi_buffer *status_buf);
acpi_status acpi_execute_simple_method(acpi_handle handle, const char *method, u64 arg);
bool acpi_has_method(acpi_handle handle, const char *name);
acpi_status acpi_evaluate_ej0(acpi_handle handle);
acpi_status acpi_evaluate_lck(acpi_handle handle, int lock);
acpi_status acpi_get_physical_device_location(acpi_handle handle, struct acpi_pld_info **pld);
// The caller frees the result with ACPI_FREE.
union acpi_object *acpi_evaluate_dsm(acpi_handle handle, const u8 *uuid, int rev, int func,
                                     union acpi_object *argv4);
bool acpi_check_dsm(acpi_handle handle, const u8 *uuid, int rev, u64 funcs);
// The function mask of a _DSM function-0 result: an integer, or the first
// (at most) eight bytes of a buffer, little-endian; 0 for anything else.
u64 acpi_dsm_mask(const union acpi_object *obj);
// Decodes a _PLD buffer into a new record (free with ACPI_FREE).
acpi_status acpi_decode_pld_buffer(const u8 *in, acpi_size length, struct acpi_pld_info **out);
// "ACPI: <path>: message" at `level` (a KERN_* prefix).
__attribute__((format(printf, 3, 4))) void acpi_handle_printk(const char *level,
                                                              acpi_handle handle,
                                                              const char *fmt, ...);

// ---- bus core ------------------------------------------------------------
acpi_status acpi_bus_get_status_handle(acpi_handle handle, unsigned long long *sta);
int acpi_bus_get_status(struct acpi_device *adev);
acpi_status acpi_run_osc(acpi_handle handle, struct acpi_osc_context *context);
void acpi_bus_no_hotplug(acpi_handle handle);
int acpi_bus_attach_private_data(acpi_handle handle, void *data);
int acpi_bus_get_private_data(acpi_handle handle, void **data);
void acpi_bus_detach_private_data(acpi_handle handle);
int register_acpi_notifier(struct notifier_block *nb);
int unregister_acpi_notifier(struct notifier_block *nb);
int acpi_notifier_call_chain(struct acpi_device *adev, u32 type, u32 data);
int acpi_bus_generate_netlink_event(const char *device_class, const char *bus_id, u8 type,
                                    int data);
void acpi_bus_notify(acpi_handle handle, u32 type, void *data);
// Queues acpi_device_hotplug(adev, src) on the hot-plug workqueue; the
// work keeps the caller's device reference.
acpi_status acpi_hotplug_schedule(struct acpi_device *adev, u32 src);

// ---- namespace scan and device objects -----------------------------------
int acpi_bus_register_driver(struct acpi_driver *driver);
void acpi_bus_unregister_driver(struct acpi_driver *driver);
int acpi_match_device_ids(struct acpi_device *adev, const struct acpi_device_id *ids);
const struct acpi_device_id *acpi_match_device(const struct acpi_device_id *ids,
                                               const struct device *dev);
int acpi_bus_get_device(acpi_handle handle, struct acpi_device **adev);
struct acpi_device *acpi_bus_get_acpi_device(acpi_handle handle);
void acpi_bus_put_acpi_device(struct acpi_device *adev);
// The device object of a handle without taking a reference (null if none).
struct acpi_device *acpi_bus_get_acpi_device_noref(acpi_handle handle);
const char *acpi_device_hid(struct acpi_device *adev);
int acpi_device_modalias(struct device *dev, char *buf, int size);
int acpi_device_uevent_modalias(struct device *dev, struct kobj_uevent_env *env);
acpi_status acpi_bus_get_ejd(acpi_handle handle, acpi_handle *ejd);
int acpi_bus_scan(acpi_handle handle);
void acpi_bus_trim(struct acpi_device *adev);
void acpi_scan_lock_acquire(void);
void acpi_scan_lock_release(void);
void acpi_lock_hp_context(void);
void acpi_unlock_hp_context(void);
void acpi_initialize_hp_context(struct acpi_device *adev, struct acpi_hotplug_context *hp,
                                int (*notify)(struct acpi_device *, u32),
                                void (*uevent)(struct acpi_device *, u32));
int acpi_scan_add_handler(struct acpi_scan_handler *handler);
int acpi_scan_add_handler_with_hotplug(struct acpi_scan_handler *handler, const char *hotplug_profile_name);
void acpi_scan_hotplug_enabled(struct acpi_hotplug_profile *hotplug, bool val);
void acpi_device_hotplug(struct acpi_device *adev, u32 src);
bool acpi_scan_is_offline(struct acpi_device *adev, bool uevent);
// The kit's data tag of device objects; the kit calls it when it deletes
// the node.
void acpi_scan_drop_device(acpi_handle handle, void *context);
int acpi_device_add(struct acpi_device *adev, void (*release)(struct device *));
void acpi_init_device_object(struct acpi_device *adev, acpi_handle handle, int type,
                             unsigned long long sta);
void acpi_device_add_finalize(struct acpi_device *adev);
void acpi_free_pnp_ids(struct acpi_device_pnp *pnp);
bool acpi_bay_match(acpi_handle handle);
bool acpi_dock_match(acpi_handle handle);

// ---- companions of physical devices --------------------------------------
int register_acpi_bus_type(struct acpi_bus_type *type);
int unregister_acpi_bus_type(struct acpi_bus_type *type);
struct acpi_device *acpi_find_child_device(struct acpi_device *parent, u64 address,
                                           bool check_children);
int acpi_bind_one(struct device *dev, struct acpi_device *adev);
int acpi_unbind_one(struct device *dev);

// ---- scan handlers and platform devices ----------------------------------
bool acpi_is_pnp_device(struct acpi_device *adev);
struct platform_device *acpi_create_platform_device(struct acpi_device *adev);
int acpi_get_cpuid(acpi_handle handle, int type, u32 acpi_id);
long acpi_is_video_device(acpi_handle handle);

// ---- resources ------------------------------------------------------------
bool acpi_dev_resource_memory(struct acpi_resource *ares, struct resource *res);
bool acpi_dev_resource_io(struct acpi_resource *ares, struct resource *res);
bool acpi_dev_resource_address_space(struct acpi_resource *ares, struct resource *res);
bool acpi_dev_resource_ext_address_space(struct acpi_resource *ares, struct resource *res);
unsigned long acpi_dev_irq_flags(u8 triggering, u8 polarity, u8 shareable);
bool acpi_dev_resource_interrupt(struct acpi_resource *ares, int index, struct resource *res);
int acpi_dev_get_resources(struct acpi_device *adev, struct list_head *list,
                           int (*preproc)(struct acpi_resource *, void *), void *preproc_data);
void acpi_dev_free_resource_list(struct list_head *list);

// ---- device power states, power resources, wake-up -----------------------
const char *acpi_power_state_string(int state);
int acpi_device_get_power(struct acpi_device *adev, int *state);
int acpi_device_set_power(struct acpi_device *adev, int state);
int acpi_bus_set_power(acpi_handle handle, int state);
int acpi_bus_init_power(struct acpi_device *adev);
int acpi_device_fix_up_power(struct acpi_device *adev);
int acpi_device_update_power(struct acpi_device *adev, int *state_p);
int acpi_bus_update_power(acpi_handle handle, int *state_p);
bool acpi_bus_power_manageable(acpi_handle handle);
bool acpi_bus_can_wakeup(acpi_handle handle);
int acpi_device_sleep_wake(struct acpi_device *adev, int enable, int sleep_state, int dev_state);
int acpi_enable_wakeup_device_power(struct acpi_device *adev, int sleep_state);
int acpi_disable_wakeup_device_power(struct acpi_device *adev);
int acpi_pm_device_sleep_state(struct device *dev, int *d_min_p, int d_max_in);
int acpi_pm_device_sleep_wake(struct device *dev, bool enable);
int acpi_pm_device_run_wake(struct device *dev, bool enable);
acpi_status acpi_add_pm_notifier(struct acpi_device *adev, acpi_notify_handler handler,
                                 void *context);
acpi_status acpi_remove_pm_notifier(struct acpi_device *adev, acpi_notify_handler handler);
int acpi_dev_pm_attach(struct device *dev, bool power_on);
void acpi_dev_pm_detach(struct device *dev, bool power_off);
int acpi_dev_runtime_suspend(struct device *dev);
int acpi_dev_runtime_resume(struct device *dev);
int acpi_dev_suspend_late(struct device *dev);
int acpi_dev_resume_early(struct device *dev);
// The generic ACPI PM domain's system-sleep steps, for domains built on it.
int acpi_subsys_prepare(struct device *dev);
void acpi_subsys_complete(struct device *dev);
int acpi_subsys_suspend(struct device *dev);
int acpi_subsys_freeze(struct device *dev);
int acpi_add_power_resource(acpi_handle handle);
int acpi_extract_power_resources(union acpi_object *package, unsigned int start,
                                 struct list_head *list);
void acpi_power_resources_list_free(struct list_head *list);
int acpi_power_on_resources(struct acpi_device *adev, int state);
int acpi_power_transition(struct acpi_device *adev, int state);
int acpi_power_wakeup_list_init(struct list_head *list, int *system_level);
void acpi_power_add_remove_device(struct acpi_device *adev, bool add);
void acpi_resume_power_resources(void);
// The system sleep state being entered (S0 when none); the sleep code's.
u32 acpi_target_system_state(void);

// ---- dock stations and bays, hardware error device -----------------------
void acpi_dock_add(struct acpi_device *adev);
int dock_notify(struct acpi_device *adev, u32 event);
void register_dock_dependent_device(struct acpi_device *adev, acpi_handle dshandle);
int is_dock_device(struct acpi_device *adev);
int register_acpi_hed_notifier(struct notifier_block *nb);
void unregister_acpi_hed_notifier(struct notifier_block *nb);

} // extern "C"
