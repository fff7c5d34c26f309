// capget and capset, called with kernel buffers: the version handshake,
// the number of records each version moves, whose sets are read or
// changed, and the bits above the last capability.
#include "sec_ktest_util.h"

#include <initializer_list>

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/string.h>
#include <uapi/tovix/capability.h>

using sectest::agent;
using sectest::capture;
using sectest::count_of;
using sectest::kernel_ds;

namespace {

using header = struct __user_cap_header_struct;
using record = struct __user_cap_data_struct;

constexpr u32 kFill = 0xa5a5a5a5;

void fill(record (&data)[2])
{
    for (auto &r : data)
        r = {kFill, kFill, kFill};
}

bool untouched(const record &r) { return r.effective == kFill && r.permitted == kFill && r.inheritable == kFill; }

bool holds(const record (&data)[2], const kernel_cap_t &e, const kernel_cap_t &p, const kernel_cap_t &i)
{
    for (int w = 0; w < 2; w++)
        if (data[w].effective != e.cap[w] || data[w].permitted != p.cap[w] || data[w].inheritable != i.cap[w])
            return false;
    return true;
}

// An unknown version is answered with the preferred one: probing with no
// data succeeds, asking for data fails.  The two old versions warn once.
void capget_version_handshake(ktest *t)
{
    kernel_ds k;
    record data[2];

    header h = {0x12345678, 0};
    KT_EXPECT_EQ(t, sys_capget(&h, nullptr), 0);
    KT_EXPECT_EQ(t, h.version, _TOVIX_CAPABILITY_VERSION_3);

    h = {0x12345678, 0};
    fill(data);
    KT_EXPECT_EQ(t, sys_capget(&h, data), -EINVAL);
    KT_EXPECT_EQ(t, h.version, _TOVIX_CAPABILITY_VERSION_3);
    KT_EXPECT(t, untouched(data[0]) && untouched(data[1]));

    // A known version probed with no data: nothing else is looked at.
    h = {_TOVIX_CAPABILITY_VERSION_3, -5};
    KT_EXPECT_EQ(t, sys_capget(&h, nullptr), 0);
    KT_EXPECT_EQ(t, sys_capget(sectest::unmapped<header>(), nullptr), -EFAULT);

    // The old versions name the program the first time only.
    const struct {
        u32 version;
        const char *warning;
    } old_versions[] = {
        {_TOVIX_CAPABILITY_VERSION_1, "uses 32-bit capabilities (legacy support in use)"},
        {_TOVIX_CAPABILITY_VERSION_2, "uses deprecated v2 capabilities in a way that may be insecure"},
    };
    for (auto &v : old_versions) {
        capture cap;
        for (int i = 0; i < 2; i++) {
            h = {v.version, 0};
            KT_EXPECT_EQ(t, sys_capget(&h, data), 0);
        }
        const char *log = cap.finish();
        KT_EXPECT_EQ(t, count_of(log, v.warning), 1);
        KT_EXPECT_EQ(t, count_of(log, current->comm), 1);
    }
}

// Version 1 moves one record (capabilities 0-31), the others two; pid 0
// and the caller's own pid read the caller; another pid reads that task.
void capget_records_and_targets(ktest *t)
{
    agent other("kt-capget");
    other.run([] {
        return sectest::commit_edited([](struct cred *c) {
            cap_lower(c->cap_effective, CAP_SYS_ADMIN);
            cap_lower(c->cap_effective, CAP_AUDIT_READ);
            cap_lower(c->cap_permitted, CAP_AUDIT_READ);
            cap_raise(c->cap_inheritable, CAP_KILL);
        });
    });

    kernel_ds k;
    record data[2];
    const struct cred *mine = current_cred();

    fill(data);
    header h = {_TOVIX_CAPABILITY_VERSION_1, 0};
    KT_EXPECT_EQ(t, sys_capget(&h, data), 0);
    KT_EXPECT_EQ(t, data[0].effective, mine->cap_effective.cap[0]);
    KT_EXPECT_EQ(t, data[0].permitted, mine->cap_permitted.cap[0]);
    KT_EXPECT_EQ(t, data[0].inheritable, mine->cap_inheritable.cap[0]);
    KT_EXPECT(t, untouched(data[1]));

    for (u32 version : {(u32)_TOVIX_CAPABILITY_VERSION_2, (u32)_TOVIX_CAPABILITY_VERSION_3}) {
        for (int pid : {0, task_pid_vnr(current)}) {
            fill(data);
            h = {version, pid};
            KT_EXPECT_EQ(t, sys_capget(&h, data), 0);
            KT_EXPECT(t, holds(data, mine->cap_effective, mine->cap_permitted, mine->cap_inheritable));
        }
    }

    fill(data);
    h = {_TOVIX_CAPABILITY_VERSION_3, other.pid()};
    KT_EXPECT_EQ(t, sys_capget(&h, data), 0);
    kernel_cap_t e = CAP_FULL_SET, p = CAP_FULL_SET, i = CAP_EMPTY_SET;
    cap_lower(e, CAP_SYS_ADMIN);
    cap_lower(e, CAP_AUDIT_READ);
    cap_lower(p, CAP_AUDIT_READ);
    cap_raise(i, CAP_KILL);
    KT_EXPECT(t, holds(data, e, p, i));

    // Bad targets and bad buffers.
    const struct {
        int pid;
        record *data;
        long want;
    } bad[] = {
        {-1, data, -EINVAL},
        {sectest::unused_pid(), data, -ESRCH},
        {0, sectest::unmapped<record>(), -EFAULT},
    };
    for (auto &b : bad) {
        h = {_TOVIX_CAPABILITY_VERSION_3, b.pid};
        long got = sys_capget(&h, b.data);
        if (got != b.want)
            ktest_fail(t, __FILE__, __LINE__, "capget of pid %d: %ld, want %ld", b.pid, got, b.want);
    }
}

// In an agent: capset of its own sets (pid 0 or its pid) by the version's
// record count; the second word is cut to the valid bits; another pid is
// refused whatever the caller holds; a refused set changes nothing.
void capset_own_sets_only(ktest *t)
{
    agent a("kt-capset");
    kernel_ds k;
    struct task_struct *runner = current;

    // Another task, even the runner, which holds every capability.
    KT_EXPECT_EQ(t, a.run([runner] {
        header h = {_TOVIX_CAPABILITY_VERSION_3, task_pid_vnr(runner)};
        record data[2] = {};
        return sys_capset(&h, data);
    }), -EPERM);

    // Everything above capability 37 given: cut to 0x3f, and so a subset
    // of what the task holds.
    KT_EXPECT_EQ(t, a.run([] {
        header h = {_TOVIX_CAPABILITY_VERSION_3, task_pid_vnr(current)};
        record data[2] = {{~0u, ~0u, ~0u}, {~0u, ~0u, ~0u}};
        return sys_capset(&h, data);
    }), 0);
    const struct cred *c = a.task()->real_cred;
    KT_EXPECT_EQ(t, c->cap_permitted.cap[1], 0x3f);
    KT_EXPECT_EQ(t, c->cap_effective.cap[1], 0x3f);
    KT_EXPECT_EQ(t, c->cap_inheritable.cap[1], 0x3f);
    KT_EXPECT_EQ(t, c->cap_inheritable.cap[0], ~0u);

    // One record: the second word of every set becomes 0.
    KT_EXPECT_EQ(t, a.run([] {
        header h = {_TOVIX_CAPABILITY_VERSION_1, 0};
        record data[2] = {{~0u, ~0u, 0}, {~0u, ~0u, ~0u}};
        return sys_capset(&h, data);
    }), 0);
    c = a.task()->real_cred;
    KT_EXPECT_EQ(t, c->cap_permitted.cap[0], ~0u);
    KT_EXPECT_EQ(t, c->cap_permitted.cap[1], 0);
    KT_EXPECT_EQ(t, c->cap_effective.cap[1], 0);
    KT_EXPECT_EQ(t, c->cap_inheritable.cap[0], 0);
    KT_EXPECT_EQ(t, c->cap_inheritable.cap[1], 0);

    // A dropped capability cannot come back: refused, credentials kept.
    KT_EXPECT_EQ(t, a.run([] {
        header h = {_TOVIX_CAPABILITY_VERSION_3, 0};
        record data[2] = {{~0u & ~CAP_TO_MASK(CAP_SYS_PTRACE), ~0u & ~CAP_TO_MASK(CAP_SYS_PTRACE), 0}, {0, 0, 0}};
        return sys_capset(&h, data);
    }), 0);
    const struct cred *before = a.task()->real_cred;
    KT_EXPECT_EQ(t, a.run([] {
        header h = {_TOVIX_CAPABILITY_VERSION_3, 0};
        record data[2] = {{~0u, ~0u, 0}, {0, 0, 0}};
        return sys_capset(&h, data);
    }), -EPERM);
    KT_EXPECT(t, a.task()->real_cred == before && a.task()->cred == before);
    KT_EXPECT(t, !cap_raised(before->cap_permitted, CAP_SYS_PTRACE));

    // An unknown version is refused and answered; bad buffers fault.
    KT_EXPECT_EQ(t, a.run([] {
        header h = {1, 0};
        record data[2] = {};
        long r = sys_capset(&h, data);
        return r == -EINVAL && h.version == _TOVIX_CAPABILITY_VERSION_3 ? 0L : r ? r : -1L;
    }), 0);
    KT_EXPECT_EQ(t, a.run([] {
        header h = {_TOVIX_CAPABILITY_VERSION_3, 0};
        return sys_capset(&h, sectest::unmapped<record>());
    }), -EFAULT);
    KT_EXPECT_EQ(t, a.run([] { return sys_capset(sectest::unmapped<header>(), nullptr); }), -EFAULT);
    KT_EXPECT(t, a.task()->real_cred == before);
}

} // namespace

KTEST_SUITE(credsys_caps, KTEST_CASE(capget_version_handshake), KTEST_CASE(capget_records_and_targets),
            KTEST_CASE(capset_own_sets_only));
