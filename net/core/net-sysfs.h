// The device core's side of the class "net": each registered network
// device is a class device named after it, tagged with its namespace.
#pragma once

struct net_device;

extern "C" {

// Called by the network start-up before any device registers.
int netdev_kobject_init(void);
// Registration step 9: the device's class device (0 or a negative error).
int netdev_register_kobject(struct net_device *ndev);
void netdev_unregister_kobject(struct net_device *ndev);
// Queue objects as the real queue counts change; they carry no
// attributes yet.
int net_rx_queue_update_kobjects(struct net_device *ndev, int old_num, int new_num);
int netdev_queue_update_kobjects(struct net_device *ndev, int old_num, int new_num);

} // extern "C"
