// Tunnel helpers and the IPv4 packet-filter glue.
#include <tovix/ip_tunnels.h>
