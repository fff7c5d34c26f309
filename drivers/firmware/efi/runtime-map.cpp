// /sys/firmware/efi/runtime-map: the firmware's runtime descriptors as it
// gave them, before the kernel moved the runtime services to virtual
// addresses (a kernel started later by kexec needs the original map to
// set up the same mappings).
#include <tovix/efi.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/kobject.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

static void *efi_runtime_map;
static int nr_efi_runtime_map;
static u32 efi_memdesc_size;

struct efi_runtime_map_entry {
    efi_memory_desc_t md;
    struct kobject kobj;
};

static struct efi_runtime_map_entry **map_entries;
static struct kset *map_kset;

struct map_attribute {
    struct attribute attr;
    ssize_t (*show)(struct efi_runtime_map_entry *entry, char *buf);
};

static struct efi_runtime_map_entry *to_map_entry(struct kobject *kobj)
{
    return container_of(kobj, struct efi_runtime_map_entry, kobj);
}

static ssize_t type_show(struct efi_runtime_map_entry *entry, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "0x%x\n", entry->md.type);
}

#define EFI_RUNTIME_FIELD(var)                                                                     \
    static ssize_t var##_show(struct efi_runtime_map_entry *entry, char *buf)                      \
    {                                                                                              \
        return snprintf(buf, PAGE_SIZE, "0x%llx\n", (unsigned long long)entry->md.var);            \
    }

EFI_RUNTIME_FIELD(phys_addr)
EFI_RUNTIME_FIELD(virt_addr)
EFI_RUNTIME_FIELD(num_pages)
EFI_RUNTIME_FIELD(attribute)

static struct map_attribute map_type_attr = {{"type", 0444}, type_show};
static struct map_attribute map_phys_addr_attr = {{"phys_addr", 0444}, phys_addr_show};
static struct map_attribute map_virt_addr_attr = {{"virt_addr", 0444}, virt_addr_show};
static struct map_attribute map_num_pages_attr = {{"num_pages", 0444}, num_pages_show};
static struct map_attribute map_attribute_attr = {{"attribute", 0444}, attribute_show};

static struct attribute *def_attrs[] = {
    &map_type_attr.attr,      &map_phys_addr_attr.attr, &map_virt_addr_attr.attr,
    &map_num_pages_attr.attr, &map_attribute_attr.attr, nullptr,
};

static ssize_t map_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    return container_of(attr, struct map_attribute, attr)->show(to_map_entry(kobj), buf);
}

static const struct sysfs_ops map_attr_ops = {.show = map_attr_show, .store = nullptr};

static void map_release(struct kobject *kobj) { kfree(to_map_entry(kobj)); }

static struct kobj_type map_ktype = {
    .release = map_release,
    .sysfs_ops = &map_attr_ops,
    .default_attrs = def_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

int __init efi_runtime_map_setup(void *map, int nr_entries, u32 desc_size)
{
    efi_runtime_map = map;
    nr_efi_runtime_map = nr_entries;
    efi_memdesc_size = desc_size;
    return 0;
}

static int __init add_sysfs_runtime_map_entry(struct kobject *kobj, int nr,
                                              struct efi_runtime_map_entry **out)
{
    if (!map_kset) {
        map_kset = kset_create_and_add("runtime-map", nullptr, kobj);
        if (!map_kset)
            return -ENOMEM;
    }
    auto *entry = static_cast<struct efi_runtime_map_entry *>(
        kzalloc(sizeof(struct efi_runtime_map_entry), GFP_KERNEL_CTX));
    if (!entry)
        return -ENOMEM;
    memcpy(&entry->md, static_cast<u8 *>(efi_runtime_map) + nr * efi_memdesc_size,
           sizeof(efi_memory_desc_t));
    kobject_init(&entry->kobj, &map_ktype);
    entry->kobj.kset = map_kset;
    int ret = kobject_add(&entry->kobj, nullptr, "%d", nr);
    if (ret) {
        kobject_put(&entry->kobj);
        return ret;
    }
    *out = entry;
    return 0;
}

int __init efi_runtime_map_init(struct kobject *efi_kobj)
{
    if (!efi_runtime_map)
        return 0;
    map_entries = static_cast<struct efi_runtime_map_entry **>(
        kzalloc(nr_efi_runtime_map * sizeof(*map_entries), GFP_KERNEL_CTX));
    if (!map_entries)
        return -ENOMEM;
    int i, ret = 0;
    for (i = 0; i < nr_efi_runtime_map; i++) {
        ret = add_sysfs_runtime_map_entry(efi_kobj, i, &map_entries[i]);
        if (ret)
            break;
    }
    if (!ret)
        return 0;
    // Undo what was made, newest first, and the directory once.
    for (int j = i - 1; j >= 0; j--) {
        if (map_entries[j])
            kobject_put(&map_entries[j]->kobj);
    }
    if (map_kset)
        kset_unregister(map_kset);
    map_kset = nullptr;
    kfree(map_entries);
    map_entries = nullptr;
    return ret;
}
