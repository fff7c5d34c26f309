// Announcements from the neighbour engine and the redirect handlers to
// whoever caches next hops: an atomic chain, callable from any context.
#pragma once

struct dst_entry;
struct neighbour;
struct notifier_block;

// NETEVENT_REDIRECT's record: the route a redirect replaced, its
// replacement, the new next hop and the destination.
struct netevent_redirect {
    struct dst_entry *old;
    struct dst_entry *new_dst;
    struct neighbour *neigh;
    const void *daddr;
};

enum netevent_notif_type {
    NETEVENT_NEIGH_UPDATE = 1, // argument: the neighbour that changed
    NETEVENT_REDIRECT = 2,     // argument: the producer's redirect record
};

extern "C" {

int register_netevent_notifier(struct notifier_block *nb);
int unregister_netevent_notifier(struct notifier_block *nb);
int call_netevent_notifiers(unsigned long val, void *v);

} // extern "C"
