// Stand-ins for device-core calls the socket layer makes, until the
// device core joins the image; each reports itself once.  Weak: the
// device core's own definitions take their place.
#include <tovix/errno.h>
#include <tovix/netdevice.h>
#include <tovix/not_built.h>

extern "C" {

__attribute__((weak)) int dev_ioctl(struct net *, unsigned int, void __user *)
{
    NOT_BUILT("device ioctls (dev_ioctl)");
    return -ENOTTY;
}

__attribute__((weak)) struct net_device *dev_get_by_name_rcu(struct net *, const char *)
{
    NOT_BUILT("device lookup by name");
    return nullptr;
}

__attribute__((weak)) int netdev_get_name(struct net *, char *, int)
{
    NOT_BUILT("device name by index");
    return -ENODEV;
}

__attribute__((weak)) void netdev_rx_csum_fault(struct net_device *) { NOT_BUILT("receive checksum fault report"); }

__attribute__((weak)) void net_enable_timestamp(void) { NOT_BUILT("receive time stamping of every packet"); }

__attribute__((weak)) void net_disable_timestamp(void) { NOT_BUILT("receive time stamping of every packet"); }

} // extern "C"
