// /sys/firmware/dmi/entries: one directory per structure of the DMI table,
// "TYPE-INSTANCE", with its header fields and raw bytes, and for the system
// event log (type 15) the log header and the log area itself, read through
// the access method the structure names.
//
// An entry keeps only a copy of the structure's header; everything else
// is read from the firmware table at read time, found again by type and
// instance through dmi_walk.
#include <tovix/capability.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/kobject.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/mutex.h>
#include <tovix/pfn.h>
#include <tovix/bootmem.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/io.h>
#include <tovix/x86/page.h>

namespace {

constexpr int MAX_ENTRY_TYPE = 255;

struct dmi_sysfs_entry {
    struct dmi_header dh;
    struct kobject kobj;
    int instance;
    int position;
    struct list_head list;
    struct kobject *child;
};

LIST_HEAD(entry_list);
DEFINE_SPINLOCK(entry_list_lock);
// Each index write and its data read belong together.
DEFINE_MUTEX(io_port_lock);

struct kobject *dmi_kobj;
struct kset *dmi_kset;

dmi_sysfs_entry *to_entry(struct kobject *kobj) { return container_of(kobj, dmi_sysfs_entry, kobj); }

struct dmi_sysfs_attribute {
    struct attribute attr;
    ssize_t (*show)(dmi_sysfs_entry *entry, char *buf);
};

struct dmi_sysfs_mapped_attribute {
    struct attribute attr;
    ssize_t (*show)(dmi_sysfs_entry *entry, const dmi_header *dh, char *buf);
};

// The structure's bytes: formatted area plus strings through the two NULs.
size_t dmi_entry_length(const dmi_header *dh)
{
    const char *p = reinterpret_cast<const char *>(dh) + dh->length;
    while (p[0] || p[1])
        p++;
    return (size_t)(2 + p - reinterpret_cast<const char *>(dh));
}

// ---------------------------------------------------------------- finding the live structure

using find_callback = ssize_t (*)(dmi_sysfs_entry *entry, const dmi_header *dh, void *priv);

struct find_dmi_data {
    dmi_sysfs_entry *entry;
    find_callback callback;
    void *private_data;
    int instance_countdown;
    ssize_t ret;
};

void find_dmi_entry_helper(const dmi_header *dh, void *priv)
{
    auto *data = static_cast<find_dmi_data *>(priv);
    if (dh->type != data->entry->dh.type)
        return;
    if (data->instance_countdown != 0) {
        data->instance_countdown--;
        return;
    }
    data->instance_countdown = -1;
    data->ret = data->callback(data->entry, dh, data->private_data);
}

ssize_t find_dmi_entry(dmi_sysfs_entry *entry, find_callback callback, void *private_data)
{
    find_dmi_data data = {entry, callback, private_data, entry->instance, -EIO};
    if (dmi_walk(find_dmi_entry_helper, &data))
        return -EINVAL;
    return data.ret;
}

// ---------------------------------------------------------------- the entry's own files

ssize_t dmi_sysfs_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    return container_of(attr, dmi_sysfs_attribute, attr)->show(to_entry(kobj), buf);
}

const struct sysfs_ops dmi_sysfs_attr_ops = {.show = dmi_sysfs_attr_show, .store = nullptr};

#define DMI_SYSFS_ATTR(_name, _expr)                                                   \
    ssize_t dmi_sysfs_show_##_name(dmi_sysfs_entry *entry, char *buf)                  \
    {                                                                                  \
        return snprintf(buf, PAGE_SIZE, "%d\n", (int)(_expr));                         \
    }                                                                                  \
    dmi_sysfs_attribute dmi_sysfs_attr_##_name = {{#_name, 0400}, dmi_sysfs_show_##_name}

DMI_SYSFS_ATTR(length, entry->dh.length);
DMI_SYSFS_ATTR(handle, entry->dh.handle);
DMI_SYSFS_ATTR(type, entry->dh.type);
DMI_SYSFS_ATTR(instance, entry->instance);
DMI_SYSFS_ATTR(position, entry->position);

struct attribute *dmi_sysfs_entry_attrs[] = {
    &dmi_sysfs_attr_length.attr, &dmi_sysfs_attr_handle.attr,   &dmi_sysfs_attr_type.attr,
    &dmi_sysfs_attr_instance.attr, &dmi_sysfs_attr_position.attr, nullptr,
};

void dmi_sysfs_entry_release(struct kobject *kobj)
{
    dmi_sysfs_entry *entry = to_entry(kobj);
    spin_lock(&entry_list_lock);
    list_del(&entry->list);
    spin_unlock(&entry_list_lock);
    kfree(entry);
}

struct kobj_type dmi_sysfs_entry_ktype = {
    .release = dmi_sysfs_entry_release,
    .sysfs_ops = &dmi_sysfs_attr_ops,
    .default_attrs = dmi_sysfs_entry_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

struct dmi_read_state {
    char *buf;
    loff_t pos;
    size_t count;
};

ssize_t dmi_entry_raw_read_helper(dmi_sysfs_entry *, const dmi_header *dh, void *priv)
{
    auto *state = static_cast<dmi_read_state *>(priv);
    const size_t len = dmi_entry_length(dh);
    if (state->pos < 0 || (u64)state->pos >= len)
        return 0;
    size_t n = len - (size_t)state->pos;
    if (n > state->count)
        n = state->count;
    memcpy(state->buf, reinterpret_cast<const char *>(dh) + state->pos, n);
    return (ssize_t)n;
}

ssize_t dmi_entry_raw_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t pos,
                           size_t count)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    dmi_read_state state = {buf, pos, count};
    return find_dmi_entry(to_entry(kobj), dmi_entry_raw_read_helper, &state);
}

struct bin_attribute dmi_entry_raw_attr = {
    .attr = {"raw", 0400}, .size = 0, .priv = nullptr, .read = dmi_entry_raw_read, .write = nullptr,
    .mmap = nullptr,
};

// ---------------------------------------------------------------- the system event log

struct dmi_system_event_log {
    dmi_header header;
    u16 area_length;
    u16 header_start_offset;
    u16 data_start_offset;
    u8 access_method;
    u8 status;
    u32 change_token;
    union {
        struct {
            u16 index_addr;
            u16 data_addr;
        } io;
        u32 phys_addr32;
    } access_method_address;
    u8 header_format;
    u8 type_descriptors_supported_count;
    u8 per_log_type_descriptor_length;
} __attribute__((packed));
static_assert(sizeof(dmi_system_event_log) == 23);

// Copies the log structure's 23 bytes, or -EIO when it is shorter.
bool sel_copy(const dmi_header *dh, dmi_system_event_log *sel)
{
    if (dmi_entry_length(dh) < sizeof(*sel))
        return false;
    memcpy(sel, dh, sizeof(*sel));
    return true;
}

struct sel_show_args {
    dmi_sysfs_mapped_attribute *attr;
    char *buf;
};

ssize_t dmi_sel_show_helper(dmi_sysfs_entry *entry, const dmi_header *dh, void *priv)
{
    dmi_system_event_log sel;
    if (!sel_copy(dh, &sel))
        return -EIO;
    auto *args = static_cast<sel_show_args *>(priv);
    return args->attr->show(entry, reinterpret_cast<const dmi_header *>(&sel), args->buf);
}

ssize_t dmi_sel_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    dmi_sysfs_entry *entry = to_entry(kobj->parent);
    sel_show_args args = {container_of(attr, dmi_sysfs_mapped_attribute, attr), buf};
    return find_dmi_entry(entry, dmi_sel_show_helper, &args);
}

const struct sysfs_ops dmi_sel_attr_ops = {.show = dmi_sel_attr_show, .store = nullptr};

#define DMI_SEL_ATTR(_field)                                                                        \
    ssize_t dmi_sel_show_##_field(dmi_sysfs_entry *, const dmi_header *dh, char *buf)              \
    {                                                                                               \
        const auto *sel = reinterpret_cast<const dmi_system_event_log *>(dh);                       \
        return snprintf(buf, PAGE_SIZE, "%u\n", (unsigned int)sel->_field);                         \
    }                                                                                               \
    dmi_sysfs_mapped_attribute dmi_sel_attr_##_field = {{#_field, 0400}, dmi_sel_show_##_field}

DMI_SEL_ATTR(area_length);
DMI_SEL_ATTR(header_start_offset);
DMI_SEL_ATTR(data_start_offset);
DMI_SEL_ATTR(access_method);
DMI_SEL_ATTR(status);
DMI_SEL_ATTR(change_token);
DMI_SEL_ATTR(header_format);
DMI_SEL_ATTR(type_descriptors_supported_count);
DMI_SEL_ATTR(per_log_type_descriptor_length);

ssize_t dmi_sel_show_access_method_address(dmi_sysfs_entry *, const dmi_header *dh, char *buf)
{
    const auto *sel = reinterpret_cast<const dmi_system_event_log *>(dh);
    return snprintf(buf, PAGE_SIZE, "%u\n", (unsigned int)sel->access_method_address.phys_addr32);
}
dmi_sysfs_mapped_attribute dmi_sel_attr_access_method_address = {{"access_method_address", 0400},
                                                                  dmi_sel_show_access_method_address};

struct attribute *dmi_sysfs_sel_attrs[] = {
    &dmi_sel_attr_area_length.attr,
    &dmi_sel_attr_header_start_offset.attr,
    &dmi_sel_attr_data_start_offset.attr,
    &dmi_sel_attr_access_method.attr,
    &dmi_sel_attr_status.attr,
    &dmi_sel_attr_change_token.attr,
    &dmi_sel_attr_access_method_address.attr,
    &dmi_sel_attr_header_format.attr,
    &dmi_sel_attr_type_descriptors_supported_count.attr,
    &dmi_sel_attr_per_log_type_descriptor_length.attr,
    nullptr,
};

void dmi_system_event_log_release(struct kobject *kobj) { kfree(kobj); }

struct kobj_type dmi_system_event_log_ktype = {
    .release = dmi_system_event_log_release,
    .sysfs_ops = &dmi_sel_attr_ops,
    .default_attrs = dmi_sysfs_sel_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

ssize_t dmi_sel_raw_read_io(const dmi_system_event_log &sel, char *buf, loff_t pos, size_t count)
{
    ssize_t wrote = 0;
    for (; (size_t)wrote < count && pos < sel.area_length; pos++, wrote++) {
        mutex_lock(&io_port_lock);
        switch (sel.access_method) {
        case 0: // one 8-bit index port
            outb((u8)pos, sel.access_method_address.io.index_addr);
            break;
        case 1: // two 8-bit index ports, low byte first
            outb((u8)pos, sel.access_method_address.io.index_addr);
            outb((u8)(pos >> 8), (u16)(sel.access_method_address.io.index_addr + 1));
            break;
        default: // one 16-bit index port
            outw((u16)pos, sel.access_method_address.io.index_addr);
            break;
        }
        buf[wrote] = (char)inb(sel.access_method_address.io.data_addr);
        mutex_unlock(&io_port_lock);
    }
    return wrote;
}

ssize_t dmi_sel_raw_read_phys32(const dmi_system_event_log &sel, char *buf, loff_t pos, size_t count)
{
    const u64 phys = sel.access_method_address.phys_addr32;
    // Low memory is in the direct mapping; elsewhere the log gets an
    // uncached mapping of its own for the read.
    bool low = phys + sel.area_length <= PFN_PHYS((u64)max_low_pfn);
    const volatile char *area = low ? static_cast<const char *>(__va((unsigned long)phys))
                                    : static_cast<const volatile char *>(ioremap_nocache(phys, sel.area_length));
    if (!area)
        return -EIO;
    ssize_t wrote = 0;
    for (; (size_t)wrote < count && pos < sel.area_length; pos++, wrote++)
        buf[wrote] = area[pos];
    if (!low)
        iounmap(const_cast<volatile char *>(area));
    return wrote;
}

ssize_t dmi_sel_raw_read_helper(dmi_sysfs_entry *, const dmi_header *dh, void *priv)
{
    dmi_system_event_log sel;
    if (!sel_copy(dh, &sel))
        return -EIO;
    auto *state = static_cast<dmi_read_state *>(priv);
    switch (sel.access_method) {
    case 0:
    case 1:
    case 2:
        return dmi_sel_raw_read_io(sel, state->buf, state->pos, state->count);
    case 3:
        return dmi_sel_raw_read_phys32(sel, state->buf, state->pos, state->count);
    case 4:
        pr_info("dmi-sysfs: GPNV support missing.\n");
        return -EIO;
    default:
        pr_info("dmi-sysfs: Unknown access method %02x\n", sel.access_method);
        return -EIO;
    }
}

ssize_t dmi_sel_raw_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buf, loff_t pos,
                         size_t count)
{
    dmi_read_state state = {buf, pos, count};
    return find_dmi_entry(to_entry(kobj->parent), dmi_sel_raw_read_helper, &state);
}

struct bin_attribute dmi_sel_raw_attr = {
    .attr = {"raw_event_log", 0400}, .size = 0, .priv = nullptr, .read = dmi_sel_raw_read, .write = nullptr,
    .mmap = nullptr,
};

int dmi_sel_create(dmi_sysfs_entry *entry)
{
    entry->child = static_cast<struct kobject *>(kzalloc(sizeof(*entry->child), GFP_KERNEL_CTX));
    if (!entry->child)
        return -ENOMEM;
    int ret = kobject_init_and_add(entry->child, &dmi_system_event_log_ktype, &entry->kobj, "system_event_log");
    if (ret)
        goto out_free;
    ret = sysfs_create_bin_file(entry->child, &dmi_sel_raw_attr);
    if (ret)
        goto out_del;
    return 0;

out_del:
    kobject_del(entry->child);
out_free:
    kobject_put(entry->child);
    entry->child = nullptr;
    return ret;
}

// ---------------------------------------------------------------- building the view

struct register_state {
    int instance_counts[MAX_ENTRY_TYPE + 1];
    int position_count;
    int ret;
};

void __init dmi_sysfs_register_handle(const dmi_header *dh, void *priv)
{
    auto *st = static_cast<register_state *>(priv);
    if (st->ret)
        return;

    auto *entry = static_cast<dmi_sysfs_entry *>(kzalloc(sizeof(dmi_sysfs_entry), GFP_KERNEL_CTX));
    if (!entry) {
        st->ret = -ENOMEM;
        return;
    }
    memcpy(&entry->dh, dh, sizeof(*dh));
    entry->instance = st->instance_counts[dh->type]++;
    entry->position = st->position_count++;
    INIT_LIST_HEAD(&entry->list);
    entry->kobj.kset = dmi_kset;
    int ret = kobject_init_and_add(&entry->kobj, &dmi_sysfs_entry_ktype, nullptr, "%d-%d", dh->type,
                                   entry->instance);
    if (ret) {
        st->ret = ret;
        // The release unlinks the entry: it must be on a list, even alone.
        kobject_put(&entry->kobj);
        return;
    }

    spin_lock(&entry_list_lock);
    list_add_tail(&entry->list, &entry_list);
    spin_unlock(&entry_list_lock);

    if (dh->type == DMI_ENTRY_SYSTEM_EVENT_LOG)
        ret = dmi_sel_create(entry);
    if (!ret)
        ret = sysfs_create_bin_file(&entry->kobj, &dmi_entry_raw_attr);
    if (ret) {
        st->ret = ret;
        kobject_put(entry->child);
        kobject_put(&entry->kobj);
    }
}

void cleanup_entry_list(void)
{
    // Each put may free the entry and unlink it, so take the first each time.
    for (;;) {
        spin_lock(&entry_list_lock);
        if (list_empty(&entry_list)) {
            spin_unlock(&entry_list_lock);
            break;
        }
        dmi_sysfs_entry *entry = list_first_entry(&entry_list, dmi_sysfs_entry, list);
        // Off the list before the puts, so a reference held elsewhere
        // does not make this loop spin.
        list_del_init(&entry->list);
        spin_unlock(&entry_list_lock);
        kobject_put(entry->child);
        kobject_put(&entry->kobj);
    }
}

int __init dmi_sysfs_init(void)
{
    if (!firmware_kobj)
        return -ENODEV;
    dmi_kobj = kobject_create_and_add("dmi", firmware_kobj);
    if (!dmi_kobj)
        return -ENOMEM;
    dmi_kset = kset_create_and_add("entries", nullptr, dmi_kobj);
    if (!dmi_kset) {
        kobject_put(dmi_kobj);
        dmi_kobj = nullptr;
        return -ENOMEM;
    }

    auto *st = static_cast<register_state *>(kzalloc(sizeof(register_state), GFP_KERNEL_CTX));
    int error = -ENOMEM;
    if (st) {
        error = dmi_walk(dmi_sysfs_register_handle, st);
        if (!error)
            error = st->ret;
        kfree(st);
    }
    if (error) {
        cleanup_entry_list();
        kset_unregister(dmi_kset);
        kobject_put(dmi_kobj);
        dmi_kset = nullptr;
        dmi_kobj = nullptr;
        return error;
    }
    printk(KERN_DEBUG "dmi-sysfs: loaded.\n");
    return 0;
}
device_initcall(dmi_sysfs_init);

} // namespace
