// The memory controller's arithmetic that needs no kernel state: the limit
// parser of its control files and the inactive-anonymous ratio rule, built
// into the kernel and into the host tests.
#include <tovix/errno.h>
#include <tovix/int_sqrt.h>
#include <tovix/kstrtox.h>
#include <tovix/memcontrol.h>
#include <tovix/res_counter.h>

extern "C" {

int res_counter_memparse_write_strategy(const char *buf, unsigned long long *resp)
{
    constexpr unsigned long long page = 4096;
    if (*buf == '-') {
        unsigned long long v;
        int ret = kstrtoull(buf + 1, 10, &v);
        if (ret)
            return ret;
        if (v != 1)
            return -EINVAL;
        *resp = RES_COUNTER_MAX;
        return 0;
    }
    char *end;
    unsigned long long v = memparse(buf, &end);
    if (*end != '\0')
        return -EINVAL;
    // Rounding up past the top would wrap to a tiny limit: unlimited instead.
    if (v > RES_COUNTER_MAX - (page - 1))
        *resp = RES_COUNTER_MAX;
    else
        *resp = (v + page - 1) & ~(page - 1);
    return 0;
}

int mem_cgroup_inactive_anon_ratio_low(unsigned long inactive, unsigned long active)
{
    unsigned long gb = (inactive + active) >> (30 - 12);
    unsigned long ratio = gb ? int_sqrt((u32)(10 * gb)) : 1;
    return inactive * ratio < active;
}

} // extern "C"
