// IPv4 addresses of network devices: the device records, their address
// lists with primary and secondary addresses, the namespace-wide address
// hash, address lifetimes, the address messages and ioctls, and the
// per-device configuration with its sysctls and netconf messages.
#include <tovix/inetdevice.h>
#include <tovix/init.h>

extern "C" void __init devinet_init(void)
{
}
