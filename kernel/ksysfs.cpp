// /sys/kernel: a few global settings and facts as small text files, and
// the directory other subsystems hang their own under (debugfs's mount
// point, for one).
#include <tovix/capability.h>
#include <tovix/crash_core.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kexec.h>
#include <tovix/kobject.h>
#include <tovix/kstrtox.h>
#include <tovix/not_built.h>
#include <tovix/profile.h>
#include <tovix/rcutree.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/page.h>

extern "C" {
struct kobject *kernel_kobj;
}

namespace {

#define KERNEL_ATTR_RO(_name) \
    struct kobj_attribute _name##_attr = {{#_name, 0444}, _name##_show, nullptr}
#define KERNEL_ATTR_RW(_name) \
    struct kobj_attribute _name##_attr = {{#_name, 0644}, _name##_show, _name##_store}

ssize_t uevent_seqnum_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)uevent_seqnum);
}
KERNEL_ATTR_RO(uevent_seqnum);

ssize_t uevent_helper_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%s\n", uevent_helper);
}

ssize_t uevent_helper_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    if (count + 1 > UEVENT_HELPER_PATH_LEN)
        return -ENOENT;
    memcpy(uevent_helper, buf, count);
    uevent_helper[count] = '\0';
    if (count && uevent_helper[count - 1] == '\n')
        uevent_helper[count - 1] = '\0';
    return (ssize_t)count;
}
KERNEL_ATTR_RW(uevent_helper);

ssize_t profiling_show(struct kobject *, struct kobj_attribute *, char *buf) { return sprintf(buf, "%d\n", prof_on); }

// Profiling can be switched on once: the counters are never freed.
ssize_t profiling_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    if (prof_on)
        return -EEXIST;
    // The option parser reads up to the first character that is no part of
    // a keyword or a number, so the text's line end does no harm.
    profile_setup((char *)buf);
    int ret = profile_init();
    if (ret)
        return ret;
    ret = create_proc_profile();
    if (ret)
        return ret;
    return (ssize_t)count;
}
KERNEL_ATTR_RW(profiling);

// Whether an image is loaded: a racy read, as the file can only ever be.
ssize_t kexec_loaded_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", !!__atomic_load_n(&kexec_image, __ATOMIC_RELAXED));
}
KERNEL_ATTR_RO(kexec_loaded);

ssize_t kexec_crash_loaded_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", !!__atomic_load_n(&kexec_crash_image, __ATOMIC_RELAXED));
}

// No crash region is reserved yet.
KERNEL_ATTR_RO(kexec_crash_loaded);

ssize_t kexec_crash_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%zu\n", crash_get_memory_size());
}

ssize_t kexec_crash_size_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    unsigned long cnt;
    if (kstrtoul(buf, 0, &cnt))
        return -EINVAL;
    int ret = crash_shrink_memory(cnt);
    return ret < 0 ? ret : (ssize_t)count;
}
KERNEL_ATTR_RW(kexec_crash_size);

ssize_t vmcoreinfo_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lx %x\n", paddr_vmcoreinfo_note(), (unsigned int)sizeof(vmcoreinfo_note));
}
KERNEL_ATTR_RO(vmcoreinfo);

ssize_t fscaps_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", file_caps_enabled);
}
KERNEL_ATTR_RO(fscaps);

ssize_t rcu_expedited_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", rcu_expedited);
}

ssize_t rcu_expedited_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    if (kstrtoint(buf, 0, &rcu_expedited))
        return -EINVAL;
    return (ssize_t)count;
}
KERNEL_ATTR_RW(rcu_expedited);

struct attribute *kernel_attrs[] = {
    &fscaps_attr.attr,
    &uevent_seqnum_attr.attr,
    &uevent_helper_attr.attr,
    &profiling_attr.attr,
    &kexec_loaded_attr.attr,
    &kexec_crash_loaded_attr.attr,
    &kexec_crash_size_attr.attr,
    &vmcoreinfo_attr.attr,
    &rcu_expedited_attr.attr,
    nullptr,
};

struct attribute_group kernel_attr_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = kernel_attrs,
    .bin_attrs = nullptr,
};

int __init ksysfs_init(void)
{
    kernel_kobj = kobject_create_and_add("kernel", nullptr);
    if (!kernel_kobj)
        return -ENOMEM;
    int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
    if (error) {
        kobject_put(kernel_kobj);
        kernel_kobj = nullptr;
        return error;
    }
    // The image carries no note section, so there is no "notes" file.
    return 0;
}
core_initcall(ksysfs_init);

} // namespace
