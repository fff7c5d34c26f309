// Sumivo groups: one name for a set of path patterns, number ranges or
// address ranges, defined by exception-policy member lines and named by
// "@" in ACL lines and conditions.
//
// A group is a shared element: every referring entry, condition or
// pending writer holds one `users` count, and the collector frees a group
// only when it has neither members nor references.  Members are policy
// elements: deleting one only marks it.  The membership tests walk the
// member lists without a lock (the caller is inside the SRCU section).
#include "policy.h"

#include "checks.h"
#include "util.h"

#include <tovix/errno.h>
#include <tovix/rculist.h>
#include <tovix/string.h>

struct sumivo_group *sumivo_get_group(struct sumivo_acl_param *param, const u8 idx)
{
    const char *group_name = sumivo_read_token(param);
    if (idx >= SUMIVO_MAX_GROUP || !sumivo_correct_word(group_name))
        return nullptr;
    struct sumivo_group e = {};
    e.group_name = sumivo_get_name(group_name);
    if (!e.group_name)
        return nullptr;
    struct sumivo_group *found = nullptr;
    if (!mutex_lock_interruptible(&sumivo_policy_lock)) {
        struct list_head *list = &param->ns->group_list[idx];
        struct sumivo_group *group;
        list_for_each_entry(group, list, head.list) {
            if (group->group_name != e.group_name || atomic_read(&group->head.users) == -1)
                continue;
            atomic_inc(&group->head.users);
            found = group;
            break;
        }
        if (!found) {
            // The committed copy takes over the name reference (e is zeroed).
            auto *entry = static_cast<struct sumivo_group *>(sumivo_commit_ok(&e, sizeof(e)));
            if (entry) {
                INIT_LIST_HEAD(&entry->member_list);
                atomic_set(&entry->head.users, 1);
                list_add_tail_rcu(&entry->head.list, list);
                found = entry;
            }
        }
        mutex_unlock(&sumivo_policy_lock);
    }
    sumivo_put_name(e.group_name);
    return found;
}

namespace {

bool same_path_group(const struct sumivo_acl_head *a, const struct sumivo_acl_head *b)
{
    return container_of(a, struct sumivo_path_group, head)->member_name ==
           container_of(b, struct sumivo_path_group, head)->member_name;
}

bool same_number_group(const struct sumivo_acl_head *a, const struct sumivo_acl_head *b)
{
    return sumivo_same_number_union(&container_of(a, struct sumivo_number_group, head)->number,
                                    &container_of(b, struct sumivo_number_group, head)->number);
}

bool same_address_group(const struct sumivo_acl_head *a, const struct sumivo_acl_head *b)
{
    return sumivo_same_ipaddr_union(&container_of(a, struct sumivo_address_group, head)->address,
                                    &container_of(b, struct sumivo_address_group, head)->address);
}

} // namespace

int sumivo_write_group(struct sumivo_acl_param *param, const u8 type)
{
    struct sumivo_group *group = sumivo_get_group(param, type);
    if (!group)
        return -ENOMEM;
    param->list = &group->member_list;
    int error = -EINVAL;
    if (type == SUMIVO_PATH_GROUP) {
        struct sumivo_path_group e = {};
        e.member_name = sumivo_get_name(sumivo_read_token(param));
        if (!e.member_name) {
            error = -ENOMEM;
        } else {
            error = sumivo_update_policy(&e.head, sizeof(e), param, same_path_group);
            sumivo_put_name(e.member_name);
        }
    } else if (type == SUMIVO_NUMBER_GROUP) {
        struct sumivo_number_group e;
        memset(&e, 0, sizeof(e));
        if (param->data[0] != '@' && sumivo_parse_number_union(param, &e.number))
            error = sumivo_update_policy(&e.head, sizeof(e), param, same_number_group);
        // A member never names a group, so its union holds no reference.
    } else if (type == SUMIVO_ADDRESS_GROUP) {
        struct sumivo_address_group e;
        memset(&e, 0, sizeof(e));
        if (param->data[0] != '@' && sumivo_parse_ipaddr_union(param, &e.address))
            error = sumivo_update_policy(&e.head, sizeof(e), param, same_address_group);
    }
    sumivo_put_group(group);
    return error;
}

const struct sumivo_path_info *sumivo_path_matches_group(const struct sumivo_path_info *pathname,
                                                         const struct sumivo_group *group)
{
    struct sumivo_path_group *member;
    list_for_each_entry_rcu(member, &group->member_list, head.list) {
        if (member->head.is_deleted)
            continue;
        if (sumivo_path_matches_pattern(pathname, member->member_name))
            return member->member_name;
    }
    return nullptr;
}

bool sumivo_number_matches_group(const unsigned long min, const unsigned long max,
                                 const struct sumivo_group *group)
{
    struct sumivo_number_group *member;
    list_for_each_entry_rcu(member, &group->member_list, head.list) {
        if (member->head.is_deleted)
            continue;
        if (min > member->number.values[1] || max < member->number.values[0])
            continue;
        return true;
    }
    return false;
}

bool sumivo_address_matches_group(const bool is_ipv6, const u32 *address, const struct sumivo_group *group)
{
    const size_t size = is_ipv6 ? 16 : 4;
    struct sumivo_address_group *member;
    list_for_each_entry_rcu(member, &group->member_list, head.list) {
        if (member->head.is_deleted || member->address.is_ipv6 != is_ipv6)
            continue;
        if (memcmp(member->address.ip[0], address, size) > 0 || memcmp(address, member->address.ip[1], size) > 0)
            continue;
        return true;
    }
    return false;
}
