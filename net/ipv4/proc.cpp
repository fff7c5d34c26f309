// /proc/net/snmp, /proc/net/netstat and /proc/net/sockstat of every
// namespace, and the start-up of the net/ipv4 sysctls.
#include <tovix/inetdevice.h>
#include <tovix/init.h>

extern "C" int __init ipv4_proc_init(void)
{
    return 0;
}
