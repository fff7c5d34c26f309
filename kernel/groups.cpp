// Supplementary group lists: allocation, the sort that installing a list
// applies, and the binary search every group permission check uses.
// Comparisons are unsigned, so the sort and the search agree on the order
// of every 32-bit gid.
#include <tovix/cred.h>
#include <tovix/gfp.h>
#include <tovix/group_info.h>
#include <tovix/slab.h>

extern "C" {

struct group_info init_groups = {.usage = ATOMIC_INIT(2), .ngroups = 0, .nblocks = 0, .small_block = {}};

struct group_info *groups_alloc(int gidsetsize)
{
    int nblocks = (gidsetsize + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK;
    // One block pointer always exists, so GROUP_AT needs no special case.
    if (!nblocks)
        nblocks = 1;
    auto *group_info = static_cast<struct group_info *>(
        kmalloc(sizeof(struct group_info) + nblocks * sizeof(kgid_t *), GFP_USER_CTX));
    if (!group_info)
        return nullptr;
    group_info->ngroups = gidsetsize;
    group_info->nblocks = nblocks;
    atomic_set(&group_info->usage, 1);

    if (gidsetsize <= NGROUPS_SMALL) {
        group_info->blocks[0] = group_info->small_block;
        return group_info;
    }
    for (int i = 0; i < nblocks; i++) {
        auto *b = reinterpret_cast<kgid_t *>(__get_free_page(GFP_USER_CTX));
        if (!b) {
            for (int j = 0; j < i; j++)
                free_page((unsigned long)group_info->blocks[j]);
            kfree(group_info);
            return nullptr;
        }
        group_info->blocks[i] = b;
    }
    return group_info;
}

void groups_free(struct group_info *group_info)
{
    if (group_info->blocks[0] != group_info->small_block) {
        for (int i = 0; i < group_info->nblocks; i++)
            free_page((unsigned long)group_info->blocks[i]);
    }
    kfree(group_info);
}

void groups_sort(struct group_info *group_info)
{
    int gidsetsize = group_info->ngroups;
    int stride = 1;
    while (stride < gidsetsize)
        stride = 3 * stride + 1;
    stride /= 3;

    while (stride) {
        int max = gidsetsize - stride;
        for (int base = 0; base < max; base++) {
            int left = base;
            int right = left + stride;
            kgid_t tmp = GROUP_AT(group_info, right);
            while (left >= 0 && gid_gt(GROUP_AT(group_info, left), tmp)) {
                GROUP_AT(group_info, right) = GROUP_AT(group_info, left);
                right = left;
                left -= stride;
            }
            GROUP_AT(group_info, right) = tmp;
        }
        stride /= 3;
    }
}

int groups_search(const struct group_info *group_info, kgid_t grp)
{
    if (!group_info)
        return 0;
    unsigned int left = 0;
    unsigned int right = (unsigned int)group_info->ngroups;
    while (left < right) {
        unsigned int mid = (left + right) / 2;
        kgid_t g = GROUP_AT(group_info, mid);
        if (gid_gt(grp, g))
            left = mid + 1;
        else if (gid_lt(grp, g))
            right = mid;
        else
            return 1;
    }
    return 0;
}

int in_group_p(kgid_t grp)
{
    const struct cred *cred = current_cred();
    if (gid_eq(grp, cred->fsgid))
        return 1;
    return groups_search(cred->group_info, grp);
}

int in_egroup_p(kgid_t grp)
{
    const struct cred *cred = current_cred();
    if (gid_eq(grp, cred->egid))
        return 1;
    return groups_search(cred->group_info, grp);
}

} // extern "C"
