// The "cgroup" mount-option grammar (the kernel's own parser, given a
// controller table of its own so that every rule has a controller to act
// on), the css_set hash bucket and the sane-behavior task-list key.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <tovix/cgroup_opts.h>

namespace {

const char *const names[CGROUP_SUBSYS_COUNT] = {
    "cpuset", "cpu", "cpuacct", "memory", "devices", "freezer", "net_cls", "blkio", "perf_event", "net_prio",
};
// Every controller but memory, as a default boot leaves them.
constexpr unsigned int usable = 0x3ff & ~(1U << 3);
const cgroup_opt_table table = {names, usable, 0};

struct parsed {
    int ret;
    cgroup_sb_opts opts;
    cgroup_opt_note note;
    std::string name, agent;
};

parsed parse(const char *text, const cgroup_opt_table &tbl = table)
{
    static std::string buf;
    buf = text;
    parsed p{};
    p.ret = cgroup_parse_opts(buf.data(), &p.opts, &tbl, &p.note);
    if (p.opts.name)
        p.name = p.opts.name;
    if (p.opts.release_agent)
        p.agent = p.opts.release_agent;
    return p;
}

TEST(CgroupOpts, Table)
{
    struct row {
        const char *opts;
        int ret;
        unsigned int mask; // checked when ret is 0
    } rows[] = {
        {"", 0, usable},                         // no options: every usable controller
        {"all", 0, usable},
        {"cpuset", 0, 1U << 0},
        {"cpu,cpuacct", 0, (1U << 1) | (1U << 2)},
        {"noprefix,cpuset", 0, 1U << 0},         // only cpuset goes without a prefix
        {"noprefix,cpu", -EINVAL, 0},
        {"noprefix", -EINVAL, 0},                // all controllers, cpu among them
        {"all,cpu", -EINVAL, 0},
        {"cpu,all", -EINVAL, 0},
        {"none,cpu", -EINVAL, 0},
        {"cpu,none", -EINVAL, 0},
        {"none", -EINVAL, 0},                    // nothing and no name
        {"none,name=x", 0, 0},
        {"name=x", 0, 0},                        // a name alone: the lookup decides
        {"bogus", -ENOENT, 0},
        {"memory", -ENOENT, 0},                  // disabled at boot
        {"cpu,,freezer", -EINVAL, 0},
        {",cpu", -EINVAL, 0},
        {"name=a b", -EINVAL, 0},
        {"name=", -EINVAL, 0},
        {"name=a/b", -EINVAL, 0},
        {"name=a,name=b", -EINVAL, 0},
        {"release_agent=/a,release_agent=/b", -EINVAL, 0},
        {"__DEVEL__sane_behavior", 0, 0},        // the default hierarchy
        {"__DEVEL__sane_behavior,cpu", 0, 1U << 1},
        {"__DEVEL__sane_behavior,name=x", -EINVAL, 0},
        {"__DEVEL__sane_behavior,noprefix", -EINVAL, 0},
        {"__DEVEL__sane_behavior,xattr", -EINVAL, 0},
        {"__DEVEL__sane_behavior,clone_children", -EINVAL, 0},
        {"__DEVEL__sane_behavior,release_agent=/x", -EINVAL, 0},
    };
    for (const row &r : rows) {
        parsed p = parse(r.opts);
        EXPECT_EQ(p.ret, r.ret) << r.opts;
        if (r.ret == 0 && p.ret == 0)
            EXPECT_EQ(p.opts.subsys_mask, r.mask) << r.opts;
    }
}

TEST(CgroupOpts, MemoryOnceEnabled)
{
    const cgroup_opt_table all = {names, 0x3ff, 0};
    parsed p = parse("memory", all);
    EXPECT_EQ(p.ret, 0);
    EXPECT_EQ(p.opts.subsys_mask, 1U << 3);
    // A controller missing from the build is as unknown as a typo.
    const cgroup_opt_table no_cpu = {names, usable & ~(1U << 1), 0};
    EXPECT_EQ(parse("cpu", no_cpu).ret, -ENOENT);
    EXPECT_EQ(parse("noprefix", no_cpu).ret, -EINVAL); // cpuacct and the rest still need a prefix
}

TEST(CgroupOpts, KeptStringsAndFlags)
{
    std::string seventy(70, 'n');
    parsed p = parse(("none,name=" + seventy).c_str());
    ASSERT_EQ(p.ret, 0);
    EXPECT_EQ(p.name, seventy.substr(0, 63));

    std::string agent = "/" + std::string(5000, 'a');
    p = parse(("cpu,release_agent=" + agent).c_str());
    ASSERT_EQ(p.ret, 0);
    EXPECT_EQ(p.agent.size(), 4095u);

    p = parse("cpuset,noprefix,xattr,clone_children,name=web.1_x-y");
    ASSERT_EQ(p.ret, 0);
    EXPECT_EQ(p.opts.flags, (unsigned)(CGRP_ROOT_NOPREFIX | CGRP_ROOT_XATTR));
    EXPECT_TRUE(p.opts.cpuset_clone_children);
    EXPECT_EQ(p.name, "web.1_x-y");
    EXPECT_FALSE(p.opts.none);

    p = parse("__DEVEL__sane_behavior,name=x");
    EXPECT_EQ(p.note, CGROUP_OPT_SANE_FORBIDDEN);
    p = parse("name=a b");
    EXPECT_EQ(p.note, CGROUP_OPT_OK);
}

TEST(CgroupHash, BucketRule)
{
    // The sum of the pointers, folded, times 0x9E370001, top seven bits.
    const void *css[CGROUP_SUBSYS_COUNT] = {};
    EXPECT_EQ(css_set_hash(css, CGROUP_SUBSYS_COUNT), 0u);
    css[0] = reinterpret_cast<const void *>(uintptr_t{1});
    EXPECT_EQ(css_set_hash(css, CGROUP_SUBSYS_COUNT), 0x9E370001u >> 25);
    // Wrapping 32-bit addition, then key ^ (key >> 16).
    css[0] = reinterpret_cast<const void *>(uintptr_t{0xC1000000});
    css[5] = reinterpret_cast<const void *>(uintptr_t{0xC2000040});
    uint32_t key = 0xC1000000u + 0xC2000040u;
    key ^= key >> 16;
    EXPECT_EQ(css_set_hash(css, CGROUP_SUBSYS_COUNT), (uint32_t)(key * 0x9E370001u) >> 25);
    // Only the sum counts: the same pointers in other slots share the bucket.
    const void *swapped[CGROUP_SUBSYS_COUNT] = {};
    swapped[2] = css[5];
    swapped[9] = css[0];
    EXPECT_EQ(css_set_hash(swapped, CGROUP_SUBSYS_COUNT), css_set_hash(css, CGROUP_SUBSYS_COUNT));
    for (uintptr_t a = 0xC0000000u; a < 0xC0100000u; a += 0x1234) {
        css[0] = reinterpret_cast<const void *>(a);
        EXPECT_LT(css_set_hash(css, CGROUP_SUBSYS_COUNT), 128u);
    }
}

TEST(CgroupPidKey, SaneBehaviorSwapsBitPairs)
{
    struct row {
        unsigned int pid, fried;
    } rows[] = {
        {0, 0}, {1, 2}, {2, 1}, {3, 3}, {4, 8}, {5, 10}, {6, 9},
        {0x80000000u, 0x40000000u}, {0x55555555u, 0xAAAAAAAAu}, {0x12345678u, 0x2138A9B4u},
    };
    for (const row &r : rows) {
        EXPECT_EQ(cgroup_pid_fry(r.pid, true), r.fried) << r.pid;
        EXPECT_EQ(cgroup_pid_fry(r.fried, true), r.pid) << r.pid; // its own inverse
        EXPECT_EQ(cgroup_pid_fry(r.pid, false), r.pid);
    }
    // The key orders differently from the ID: 2 sorts before 1.
    EXPECT_LT(cgroup_pid_fry(2, true), cgroup_pid_fry(1, true));
}

} // namespace
