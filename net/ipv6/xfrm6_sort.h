// The order in which IPv6 applies the templates and states of several
// policies: a stable counting sort by class, lowest class first, that
// clears the source.  Shared by the IPv6 state operations and the host
// tests.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/xfrm.h>

namespace xfrm6_sort {

constexpr u8 PROTO_AH = 51;

// Templates: transport, then route optimisation and in-trigger, then
// tunnel and BEET, then anything else.
inline int tmpl_class(u8 mode)
{
    switch (mode) {
    case XFRM_MODE_TRANSPORT:
        return 1;
    case XFRM_MODE_ROUTEOPTIMIZATION:
    case XFRM_MODE_IN_TRIGGER:
        return 2;
    case XFRM_MODE_TUNNEL:
    case XFRM_MODE_BEET:
        return 3;
    default:
        return 4;
    }
}

// States: as templates, but an AH state in transport mode comes after the
// other transport-like states, and tunnels after it.
inline int state_class(u8 mode, u8 proto)
{
    switch (mode) {
    case XFRM_MODE_TRANSPORT:
        return proto == PROTO_AH ? 3 : 1;
    case XFRM_MODE_ROUTEOPTIMIZATION:
    case XFRM_MODE_IN_TRIGGER:
        return 2;
    case XFRM_MODE_TUNNEL:
    case XFRM_MODE_BEET:
        return 4;
    default:
        return 5;
    }
}

constexpr int MAX_CLASS = 5;

// `class_of(entry)` is 1..MAX_CLASS.
template <typename T, typename Class> int by_class(T **dst, T **src, int n, Class class_of)
{
    int count[MAX_CLASS + 2] = {};
    for (int i = 0; i < n; i++)
        count[class_of(src[i])]++;
    for (int c = 1; c <= MAX_CLASS + 1; c++)
        count[c] += count[c - 1];
    for (int i = n - 1; i >= 0; i--) {
        dst[--count[class_of(src[i])]] = src[i];
        src[i] = nullptr;
    }
    return 0;
}

} // namespace xfrm6_sort
