// User namespaces: a numbering of user, group and project ids mapped onto
// the kernel's single numbering by up to five extents per kind.  Only the
// initial namespace exists until namespaces can be created; the lookups
// already serve any written map.
//
// A map is written once: its extents first, then (after a write barrier)
// `nr_extents`, so a reader that sees the count sees complete extents and
// needs no lock.
#pragma once

#include <tovix/atomic.h>
#include <tovix/uidgid.h>

constexpr unsigned UID_GID_MAP_MAX_EXTENTS = 5;

struct uid_gid_extent {
    u32 first;       // first id inside the namespace
    u32 lower_first; // the kernel id it maps to
    u32 count;
};

struct uid_gid_map {
    u32 nr_extents;
    struct uid_gid_extent extent[UID_GID_MAP_MAX_EXTENTS];
};

struct user_namespace {
    struct uid_gid_map uid_map;
    struct uid_gid_map gid_map;
    struct uid_gid_map projid_map;
    atomic_t count;
    struct user_namespace *parent;
    int level;
    kuid_t owner;
    kgid_t group;
    unsigned int proc_inum;
};

extern "C" {
extern struct user_namespace init_user_ns;

// The id that `id` names in the lower numbering (down) or the id inside
// the map's namespace that names the lower `id` (up); -1 when no extent
// covers it.
u32 map_id_down(struct uid_gid_map *map, u32 id);
u32 map_id_up(struct uid_gid_map *map, u32 id);

void free_user_ns(struct user_namespace *ns);
}

static inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
    if (ns)
        atomic_inc(&ns->count);
    return ns;
}

static inline void put_user_ns(struct user_namespace *ns)
{
    if (ns && atomic_dec_and_test(&ns->count))
        free_user_ns(ns);
}
