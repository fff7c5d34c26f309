// Supplementary group lists.  A list is reference-counted and shared by
// credentials; once installed it is sorted in ascending order and never
// changes, so readers need no lock.  Up to 32 groups live in the record
// itself; longer lists use one page per 1024 groups.
#pragma once

#include <tovix/atomic.h>
#include <tovix/uidgid.h>

constexpr int NGROUPS_SMALL = 32;
constexpr int NGROUPS_PER_BLOCK = (int)(4096 / sizeof(kgid_t));

struct group_info {
    atomic_t usage;
    int ngroups;
    int nblocks;
    kgid_t small_block[NGROUPS_SMALL];
    kgid_t *blocks[];
};

#define GROUP_AT(gi, i) ((gi)->blocks[(i) / NGROUPS_PER_BLOCK][(i) % NGROUPS_PER_BLOCK])

struct cred;

extern "C" {
extern struct group_info init_groups;

// A list of gidsetsize entries with undefined contents and usage 1, or NULL.
struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *group_info);
// Shell sort with the strides 1, 4, 13, 40, ... in unsigned order.
void groups_sort(struct group_info *group_info);
// 1 if gid is in the sorted list (a NULL list holds nothing).
int groups_search(const struct group_info *group_info, kgid_t gid);
// Sorts `group_info` and installs it in prepared credentials.
void set_groups(struct cred *new_cred, struct group_info *group_info);
int set_current_groups(struct group_info *group_info);
int in_group_p(kgid_t grp);
int in_egroup_p(kgid_t grp);
}

static inline struct group_info *get_group_info(struct group_info *gi)
{
    atomic_inc(&gi->usage);
    return gi;
}

static inline void put_group_info(struct group_info *gi)
{
    if (atomic_dec_and_test(&gi->usage))
        groups_free(gi);
}
