// The device core's side of the class "net": each registered network
// device is a class device named after it, tagged with its namespace.
#pragma once

struct net_device;
struct class_attribute;

extern "C" {

// Called by the network start-up before any device registers.
int netdev_kobject_init(void);
// Registration step 9: the device's class device (0 or a negative error).
int netdev_register_kobject(struct net_device *ndev);
void netdev_unregister_kobject(struct net_device *ndev);
// Queue objects as the real queue counts change (0 or a negative error;
// a failed growth leaves the count as it was).
int net_rx_queue_update_kobjects(struct net_device *ndev, int old_num, int new_num);
int netdev_queue_update_kobjects(struct net_device *ndev, int old_num, int new_num);
// Files of /sys/class/net itself, seen only in the namespace `ns`.
int netdev_class_create_file_ns(struct class_attribute *class_attr, const void *ns);
void netdev_class_remove_file_ns(struct class_attribute *class_attr, const void *ns);

} // extern "C"
