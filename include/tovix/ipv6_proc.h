// The IPv6 statistics files of a namespace: /proc/net/snmp6,
// /proc/net/sockstat6 and one file per device in /proc/net/dev_snmp6.
// The counters are kept by the layers that count; these files only name
// and print them.
#pragma once

#include <tovix/types.h>

struct inet6_dev;

extern "C" {

// The device's /proc/net/dev_snmp6/NAME (remembered in its statistics):
// 0, -EINVAL without a record or device, -ENOENT when the namespace has
// no "dev_snmp6" directory, -ENOMEM.
int snmp6_register_dev(struct inet6_dev *idev);
// 0, -ENOENT without the directory, -EINVAL when the device has no file.
int snmp6_unregister_dev(struct inet6_dev *idev);

// Registers and unregisters the per-namespace "snmp6", "sockstat6" and
// "dev_snmp6" (0 or -ENOMEM).
int ipv6_misc_proc_init(void);
void ipv6_misc_proc_exit(void);

} // extern "C"
