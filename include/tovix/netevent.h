// Announcements from the neighbour engine and the redirect handlers to
// whoever caches next hops: an atomic chain, callable from any context.
#pragma once

struct notifier_block;

enum netevent_notif_type {
    NETEVENT_NEIGH_UPDATE = 1, // argument: the neighbour that changed
    NETEVENT_REDIRECT = 2,     // argument: the producer's redirect record
};

extern "C" {

int register_netevent_notifier(struct notifier_block *nb);
int unregister_netevent_notifier(struct notifier_block *nb);
int call_netevent_notifiers(unsigned long val, void *v);

} // extern "C"
