// Stand-ins for the per-clock user interfaces until their own files join
// this tree: no /dev node, no sysfs files, no /proc entry.
#include <tovix/rtc.h>

extern "C" {
void rtc_dev_init(void) {}                            // SCAFFOLD
void rtc_dev_prepare(struct rtc_device *) {}          // SCAFFOLD
void rtc_dev_add_device(struct rtc_device *) {}       // SCAFFOLD
void rtc_dev_del_device(struct rtc_device *) {}       // SCAFFOLD
void rtc_sysfs_add_device(struct rtc_device *) {}     // SCAFFOLD
void rtc_sysfs_del_device(struct rtc_device *) {}     // SCAFFOLD
void rtc_proc_add_device(struct rtc_device *) {}      // SCAFFOLD
void rtc_proc_del_device(struct rtc_device *) {}      // SCAFFOLD
const struct attribute_group **rtc_get_dev_attribute_groups(void) { return nullptr; } // SCAFFOLD
}
