// User namespaces: a numbering of user, group and project ids mapped onto
// the kernel's single numbering by up to five extents per kind.  Each
// namespace but the initial one has a parent and is made by clone or
// unshare with empty maps, written once through /proc/PID/{uid,gid,projid}_map.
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
// map_id_down of `id` when the whole range id .. id + count - 1 lies in
// one extent, else -1.
u32 map_id_range_down(struct uid_gid_map *map, u32 id, u32 count);

void free_user_ns(struct user_namespace *ns);

// Parses the text of a map write (NUL-terminated) into `map`: lines of
// "first lower_first count", at most five, none empty, wrapping, using -1
// or overlapping an earlier line inside or below.  0 or -EINVAL.
int parse_id_map(const char *buf, struct uid_gid_map *map);
}

struct cred;
struct nsproxy;
struct file;
struct seq_operations;

extern "C" {
// Makes the prepared credentials root of a new namespace below theirs.
int create_user_ns(struct cred *new_cred);
// A new user namespace for unshare: *new_cred gets prepared credentials.
int unshare_userns(unsigned long unshare_flags, struct cred **new_cred);
int userns_install(struct nsproxy *nsproxy, void *ns);
bool current_in_userns(const struct user_namespace *target_ns);

extern const struct seq_operations proc_uid_seq_operations;
extern const struct seq_operations proc_gid_seq_operations;
extern const struct seq_operations proc_projid_seq_operations;
ssize_t proc_uid_map_write(struct file *file, const char *buf, size_t count, loff_t *ppos);
ssize_t proc_gid_map_write(struct file *file, const char *buf, size_t count, loff_t *ppos);
ssize_t proc_projid_map_write(struct file *file, const char *buf, size_t count, loff_t *ppos);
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
