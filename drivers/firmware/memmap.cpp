// /sys/firmware/memmap: the firmware's memory map as it was given.
//
// The ranges come in during setup_arch, before the slab allocator, so the
// records are boot memory and live for the whole run; their directories
// are added once sysfs and /sys/firmware exist.  Nothing is removed later,
// so the kobjects are never released.
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/firmware-map.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/list.h>
#include <tovix/memblock.h>
#include <tovix/nodemask.h>
#include <tovix/spinlock.h>
#include <tovix/vsprintf.h>

namespace {

struct firmware_map_entry {
    u64 start; // first byte
    u64 end;   // last byte
    const char *type;
    struct list_head list;
    struct kobject kobj;
};

struct memmap_attribute {
    struct attribute attr;
    ssize_t (*show)(firmware_map_entry *entry, char *buf);
};

LIST_HEAD(map_entries);
DEFINE_SPINLOCK(map_entries_lock);
struct kset *mmap_kset;
int map_entries_nr;

firmware_map_entry *to_entry(struct kobject *kobj) { return container_of(kobj, firmware_map_entry, kobj); }

ssize_t start_show(firmware_map_entry *entry, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "0x%llx\n", (unsigned long long)entry->start);
}

ssize_t end_show(firmware_map_entry *entry, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "0x%llx\n", (unsigned long long)entry->end);
}

ssize_t type_show(firmware_map_entry *entry, char *buf) { return snprintf(buf, PAGE_SIZE, "%s\n", entry->type); }

memmap_attribute memmap_start_attr = {{"start", 0444}, start_show};
memmap_attribute memmap_end_attr = {{"end", 0444}, end_show};
memmap_attribute memmap_type_attr = {{"type", 0444}, type_show};

struct attribute *def_attrs[] = {&memmap_start_attr.attr, &memmap_end_attr.attr, &memmap_type_attr.attr, nullptr};

ssize_t memmap_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    return container_of(attr, memmap_attribute, attr)->show(to_entry(kobj), buf);
}

const struct sysfs_ops memmap_attr_ops = {.show = memmap_attr_show, .store = nullptr};

// The entries are boot memory and never go away.
void release_firmware_map_entry(struct kobject *) {}

struct kobj_type memmap_ktype = {
    .release = release_firmware_map_entry,
    .sysfs_ops = &memmap_attr_ops,
    .default_attrs = def_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

void __init add_sysfs_fw_map_entry(firmware_map_entry *entry)
{
    if (!firmware_kobj)
        return;
    if (!mmap_kset) {
        mmap_kset = kset_create_and_add("memmap", nullptr, firmware_kobj);
        if (!mmap_kset)
            return;
    }
    entry->kobj.kset = mmap_kset;
    // A failed add leaves a gap in the numbering; the entry stays on the
    // list, linked once, and its kobject is simply not in sysfs.
    if (kobject_add(&entry->kobj, nullptr, "%d", map_entries_nr++))
        kobject_put(&entry->kobj);
}

int __init firmware_memmap_init(void)
{
    firmware_map_entry *entry;
    list_for_each_entry(entry, &map_entries, list)
        add_sysfs_fw_map_entry(entry);
    return 0;
}
late_initcall(firmware_memmap_init);

} // namespace

extern "C" int __init firmware_map_add_early(u64 start, u64 end, const char *type)
{
    auto *entry = static_cast<firmware_map_entry *>(
        memblock_virt_alloc_try_nid_nopanic(sizeof(firmware_map_entry), 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE));
    if (WARN_ON(!entry))
        return -ENOMEM;
    // A range given backwards is the caller's fault; keep it empty.
    WARN_ON(start > end);
    if (start > end)
        end = start;
    entry->start = start;
    entry->end = end - 1;
    entry->type = type;
    INIT_LIST_HEAD(&entry->list);
    kobject_init(&entry->kobj, &memmap_ktype);
    spin_lock(&map_entries_lock);
    list_add_tail(&entry->list, &map_entries);
    spin_unlock(&map_entries_lock);
    return 0;
}
