// Mount-option grammar of the "cgroup" filesystem, the css_set hash and
// the task-list key.  Portable: no allocation, no locks, no logging (the
// caller logs from the note it gets back).
#include <tovix/cgroup_opts.h>
#include <tovix/errno.h>
#include <tovix/string.h>

namespace {

bool starts_with(const char *s, const char *prefix) { return strncmp(s, prefix, strlen(prefix)) == 0; }

bool name_char_ok(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

} // namespace

extern "C" {

int cgroup_parse_opts(char *data, struct cgroup_sb_opts *opts, const struct cgroup_opt_table *tbl,
                      enum cgroup_opt_note *note)
{
    *opts = {};
    *note = CGROUP_OPT_OK;
    bool all_ss = false, one_ss = false;
    char *token;
    // No options at all is not one empty option.
    if (!*data)
        data = nullptr;
    while ((token = strsep(&data, ",")) != nullptr) {
        if (!*token)
            return -EINVAL;
        if (!strcmp(token, "none")) {
            opts->none = true;
            continue;
        }
        if (!strcmp(token, "all")) {
            if (one_ss)
                return -EINVAL;
            all_ss = true;
            continue;
        }
        if (!strcmp(token, "__DEVEL__sane_behavior")) {
            opts->flags |= CGRP_ROOT_SANE_BEHAVIOR;
            continue;
        }
        if (!strcmp(token, "noprefix")) {
            opts->flags |= CGRP_ROOT_NOPREFIX;
            continue;
        }
        if (!strcmp(token, "clone_children")) {
            opts->cpuset_clone_children = true;
            continue;
        }
        if (!strcmp(token, "xattr")) {
            opts->flags |= CGRP_ROOT_XATTR;
            continue;
        }
        if (starts_with(token, "release_agent=")) {
            if (opts->release_agent)
                return -EINVAL;
            char *agent = token + strlen("release_agent=");
            if (strlen(agent) > PATH_MAX_CGROUP - 1)
                agent[PATH_MAX_CGROUP - 1] = '\0';
            opts->release_agent = agent;
            continue;
        }
        if (starts_with(token, "name=")) {
            char *name = token + strlen("name=");
            if (!*name)
                return -EINVAL;
            for (const char *p = name; *p; p++)
                if (!name_char_ok(*p))
                    return -EINVAL;
            if (opts->name)
                return -EINVAL;
            if (strlen(name) > MAX_CGROUP_ROOT_NAMELEN - 1)
                name[MAX_CGROUP_ROOT_NAMELEN - 1] = '\0';
            opts->name = name;
            continue;
        }
        int id = -1;
        for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
            if ((tbl->usable_mask & (1U << i)) && !strcmp(token, tbl->names[i]))
                id = i;
        if (id < 0)
            return -ENOENT;
        if (all_ss)
            return -EINVAL;
        opts->subsys_mask |= 1U << id;
        one_ss = true;
    }

    if (opts->flags & CGRP_ROOT_SANE_BEHAVIOR) {
        if ((opts->flags & (CGRP_ROOT_NOPREFIX | CGRP_ROOT_XATTR)) || opts->cpuset_clone_children ||
            opts->release_agent || opts->name) {
            *note = CGROUP_OPT_SANE_FORBIDDEN;
            return -EINVAL;
        }
    } else {
        if (all_ss || (!one_ss && !opts->none && !opts->name))
            opts->subsys_mask = tbl->usable_mask;
        if (!opts->subsys_mask && !opts->name)
            return -EINVAL;
    }
    unsigned int others = opts->subsys_mask;
    if (tbl->cpuset_id >= 0)
        others &= ~(1U << tbl->cpuset_id);
    if ((opts->flags & CGRP_ROOT_NOPREFIX) && others)
        return -EINVAL;
    if (opts->subsys_mask && opts->none)
        return -EINVAL;
    return 0;
}

unsigned int css_set_hash(const void *const *css, int n)
{
    u32 key = 0;
    for (int i = 0; i < n; i++)
        key += (u32)(uintptr_t)css[i];
    key ^= key >> 16;
    return (u32)(key * 0x9E370001U) >> 25;
}

unsigned int cgroup_pid_fry(unsigned int pid, bool sane)
{
    if (!sane)
        return pid;
    return ((pid & 0x55555555U) << 1) | ((pid & 0xAAAAAAAAU) >> 1);
}

}
