// A test hardware-monitoring driver (test builds only), as a sensor-chip
// driver would use the class: at load a chip "tsensor" with one reading,
// temp1_input (42.000 degrees, in millidegrees), and a chip registered
// without a name, data or attributes.  Writing a name to the parameter
// "register_name" registers one more chip under exactly those bytes; the
// write fails with the class's error when the name is refused.  Every
// chip goes at unload.
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/hwmon.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/mutex.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

ssize_t temp1_input_show(struct device *, struct device_attribute *, char *buf)
{
    memcpy(buf, "42000\n", 7);
    return 6;
}

struct device_attribute dev_attr_temp1_input = {{"temp1_input", 0444}, temp1_input_show, nullptr};
struct attribute *tsensor_attrs[] = {&dev_attr_temp1_input.attr, nullptr};
const struct attribute_group tsensor_group = {.attrs = tsensor_attrs};
const struct attribute_group *tsensor_groups[] = {&tsensor_group, nullptr};

struct device *tsensor;
struct device *unnamed;

// Chips registered through the parameter, with the names they keep.
constexpr int MAX_EXTRA = 8;
struct device *extra[MAX_EXTRA];
char *extra_name[MAX_EXTRA];
DEFINE_MUTEX(extra_lock);

int register_name_set(const char *val, const struct kernel_param *)
{
    size_t len = strlen(val);
    char *name = static_cast<char *>(__kmalloc(len + 1, GFP_KERNEL_CTX));
    if (!name)
        return -ENOMEM;
    memcpy(name, val, len + 1);
    mutex_lock(&extra_lock);
    int slot = 0;
    while (slot < MAX_EXTRA && extra[slot])
        slot++;
    int err = -ENOSPC;
    if (slot < MAX_EXTRA) {
        struct device *hw = hwmon_device_register_with_groups(nullptr, name, nullptr, nullptr);
        err = IS_ERR(hw) ? (int)PTR_ERR(hw) : 0;
        if (!err) {
            extra[slot] = hw;
            extra_name[slot] = name;
        }
    }
    mutex_unlock(&extra_lock);
    if (err)
        kfree(name);
    return err;
}

const struct kernel_param_ops register_name_ops = {0, register_name_set, nullptr};
module_param_cb(register_name, &register_name_ops, nullptr, 0200);

int hwmon_test_init(void)
{
    tsensor = hwmon_device_register_with_groups(nullptr, "tsensor", nullptr, tsensor_groups);
    if (IS_ERR(tsensor))
        return (int)PTR_ERR(tsensor);
    unnamed = hwmon_device_register(nullptr);
    if (IS_ERR(unnamed)) {
        hwmon_device_unregister(tsensor);
        return (int)PTR_ERR(unnamed);
    }
    return 0;
}

void hwmon_test_exit(void)
{
    for (int i = 0; i < MAX_EXTRA; i++) {
        if (extra[i]) {
            hwmon_device_unregister(extra[i]);
            kfree(extra_name[i]);
        }
    }
    hwmon_device_unregister(unnamed);
    hwmon_device_unregister(tsensor);
}

} // namespace

module_init(hwmon_test_init);
module_exit(hwmon_test_exit);
