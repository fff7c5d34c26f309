// The flow key of route, IPsec and flow-cache lookups: a common part that
// every per-family key begins with.  Only the common part exists yet; the
// per-family keys come with networking.
#pragma once

#include <tovix/types.h>

struct flowi_common {
    int flowic_oif;
    int flowic_iif;
    u32 flowic_mark;
    u8 flowic_tos;
    u8 flowic_scope;
    u8 flowic_proto;
    u8 flowic_flags;
    u32 flowic_secid; // filled by the security hooks
};

struct flowi {
    union {
        struct flowi_common __fl_common;
    } u;
};
