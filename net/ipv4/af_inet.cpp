// The IPv4 socket family and the start-up of the whole IPv4 layer.
#include <tovix/inet_common.h>
#include <tovix/init.h>

extern "C" {

int __init inet_init(void)
{
    return 0;
}

} // extern "C"
