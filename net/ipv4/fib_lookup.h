// What the routing-table files share inside net/ipv4 and no one else sees.
#pragma once

#include <tovix/ip_fib.h>
#include <tovix/route.h>

// The route cache links in beside the tables; until it does there is no
// cached route to invalidate.
#pragma weak rt_cache_flush
#pragma weak rt_flush_dev

static inline void fib_rt_cache_flush(struct net *net)
{
    if (rt_cache_flush)
        rt_cache_flush(net);
}

static inline void fib_rt_flush_dev(struct net_device *dev)
{
    if (rt_flush_dev)
        rt_flush_dev(dev);
}
