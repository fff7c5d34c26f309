// User namespaces: the initial namespace and the id conversions used at
// every user boundary.  Conversions take no lock (see the header on the
// map's write order) and never sleep, so they serve any context.
#include <tovix/user_namespace.h>
#include <tovix/compiler.h>
#include <tovix/errno.h>
#include <tovix/bug.h>

extern "C" {

int overflowuid = DEFAULT_OVERFLOWUID;
int overflowgid = DEFAULT_OVERFLOWGID;

// Every id but -1 maps to itself: one extent of 2^32 - 1 ids.
struct user_namespace init_user_ns = {
    .uid_map = {.nr_extents = 1, .extent = {{.first = 0, .lower_first = 0, .count = 4294967295U}}},
    .gid_map = {.nr_extents = 1, .extent = {{.first = 0, .lower_first = 0, .count = 4294967295U}}},
    .projid_map = {.nr_extents = 1, .extent = {{.first = 0, .lower_first = 0, .count = 4294967295U}}},
    .count = ATOMIC_INIT(1),
    .parent = nullptr,
    .level = 0,
    .owner = GLOBAL_ROOT_UID,
    .group = GLOBAL_ROOT_GID,
    .proc_inum = 0xEFFFFFFDU,
};

u32 map_id_down(struct uid_gid_map *map, u32 id)
{
    u32 extents = READ_ONCE(map->nr_extents);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    for (u32 i = 0; i < extents && i < UID_GID_MAP_MAX_EXTENTS; i++) {
        const struct uid_gid_extent &e = map->extent[i];
        // id - first <= count - 1 tests both ends without computing
        // first + count, which wraps for the identity extent.
        if (e.count && id >= e.first && id - e.first <= e.count - 1)
            return e.lower_first + (id - e.first);
    }
    return (u32)-1;
}

u32 map_id_range_down(struct uid_gid_map *map, u32 id, u32 count)
{
    u32 extents = READ_ONCE(map->nr_extents);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    u32 last = id + count - 1;
    if (!count || last < id)
        return (u32)-1;
    for (u32 i = 0; i < extents && i < UID_GID_MAP_MAX_EXTENTS; i++) {
        const struct uid_gid_extent &e = map->extent[i];
        if (e.count && id >= e.first && last - e.first <= e.count - 1)
            return e.lower_first + (id - e.first);
    }
    return (u32)-1;
}

u32 map_id_up(struct uid_gid_map *map, u32 id)
{
    u32 extents = READ_ONCE(map->nr_extents);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    for (u32 i = 0; i < extents && i < UID_GID_MAP_MAX_EXTENTS; i++) {
        const struct uid_gid_extent &e = map->extent[i];
        if (e.count && id >= e.lower_first && id - e.lower_first <= e.count - 1)
            return e.first + (id - e.lower_first);
    }
    return (u32)-1;
}

kuid_t make_kuid(struct user_namespace *ns, uid_t uid) { return KUIDT_INIT(map_id_down(&ns->uid_map, uid)); }
kgid_t make_kgid(struct user_namespace *ns, gid_t gid) { return KGIDT_INIT(map_id_down(&ns->gid_map, gid)); }
kprojid_t make_kprojid(struct user_namespace *ns, projid_t projid)
{
    return kprojid_t{map_id_down(&ns->projid_map, projid)};
}

uid_t from_kuid(struct user_namespace *ns, kuid_t kuid) { return map_id_up(&ns->uid_map, __kuid_val(kuid)); }
gid_t from_kgid(struct user_namespace *ns, kgid_t kgid) { return map_id_up(&ns->gid_map, __kgid_val(kgid)); }
projid_t from_kprojid(struct user_namespace *ns, kprojid_t kprojid)
{
    return map_id_up(&ns->projid_map, __kprojid_val(kprojid));
}

uid_t from_kuid_munged(struct user_namespace *ns, kuid_t kuid)
{
    uid_t uid = from_kuid(ns, kuid);
    return uid == (uid_t)-1 ? (uid_t)overflowuid : uid;
}

gid_t from_kgid_munged(struct user_namespace *ns, kgid_t kgid)
{
    gid_t gid = from_kgid(ns, kgid);
    return gid == (gid_t)-1 ? (gid_t)overflowgid : gid;
}

projid_t from_kprojid_munged(struct user_namespace *ns, kprojid_t kprojid)
{
    projid_t projid = from_kprojid(ns, kprojid);
    return projid == (projid_t)-1 ? OVERFLOW_PROJID : projid;
}

} // extern "C"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// A decimal number that fits 32 bits, at *pos; false when there is none.
bool parse_u32(const char *&pos, const char *end, u32 *out)
{
    const char *p = pos;
    u64 v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        v = v * 10 + (u64)(*p - '0');
        if (v > 0xffffffffULL)
            return false;
        p++;
    }
    if (p == pos)
        return false;
    pos = p;
    *out = (u32)v;
    return true;
}

bool ranges_overlap(u32 a, u32 b, u32 count_a, u32 count_b)
{
    // Neither wraps (checked before): compare the inclusive ends.
    u32 a_last = a + count_a - 1, b_last = b + count_b - 1;
    return a <= b_last && b <= a_last;
}

} // namespace

extern "C" {

int parse_id_map(const char *buf, struct uid_gid_map *map)
{
    map->nr_extents = 0;
    const char *pos = buf;
    while (*pos) {
        const char *end = pos;
        while (*end && *end != '\n')
            end++;
        if (map->nr_extents == UID_GID_MAP_MAX_EXTENTS)
            return -EINVAL;
        struct uid_gid_extent e;
        const char *p = pos;
        while (p < end && *p == ' ')
            p++;
        if (!parse_u32(p, end, &e.first))
            return -EINVAL;
        // At least one blank between the numbers.
        if (p == end || !is_blank(*p))
            return -EINVAL;
        while (p < end && is_blank(*p))
            p++;
        if (!parse_u32(p, end, &e.lower_first))
            return -EINVAL;
        if (p == end || !is_blank(*p))
            return -EINVAL;
        while (p < end && is_blank(*p))
            p++;
        if (!parse_u32(p, end, &e.count))
            return -EINVAL;
        while (p < end && is_blank(*p))
            p++;
        if (p != end)
            return -EINVAL;

        // -1 is never an id; neither range may wrap or be empty.
        if (e.first == (u32)-1 || e.lower_first == (u32)-1)
            return -EINVAL;
        if (e.first + e.count <= e.first || e.lower_first + e.count <= e.lower_first)
            return -EINVAL;
        for (u32 i = 0; i < map->nr_extents; i++) {
            const struct uid_gid_extent &prev = map->extent[i];
            if (ranges_overlap(prev.first, e.first, prev.count, e.count) ||
                ranges_overlap(prev.lower_first, e.lower_first, prev.count, e.count))
                return -EINVAL;
        }
        map->extent[map->nr_extents++] = e;
        pos = *end ? end + 1 : end;
    }
    return map->nr_extents ? 0 : -EINVAL;
}

} // extern "C"
