// Per-socket IPsec policies through the socket options IP 16/17 and IPv6
// 34/35, and the IPsec settings under net.core: an unprivileged user is
// refused, lengths outside 1..4096 bytes are EMSGSIZE, with no key manager
// nothing compiles the policy (EINVAL), and the test key manager compiles
// the records it knows; the four settings have their
// defaults, are kept per namespace, and a namespace owned by another user
// namespace has none of them (nor the per-family garbage thresholds).
#include "../genl_client.h"
#include "../runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/unistd.h>

namespace {

long setopt(long fd, int level, int name, const void *val, long len)
{
    return sc(SYS_SETSOCKOPT, fd, level, name, L(val), len);
}

// The policy options' answers by caller and length.
struct opt_row {
    int family, level, name;
};
const opt_row opt_rows[] = {
    {AF_INET, SOL_IP, IP_IPSEC_POLICY},
    {AF_INET, SOL_IP, IP_XFRM_POLICY},
    {AF_INET6, SOL_IPV6, IPV6_IPSEC_POLICY},
    {AF_INET6, SOL_IPV6, IPV6_XFRM_POLICY},
};

char big[4097];

// -errno of each option for the caller as it is, or 1000 + a step.
int options_answer(int expect_len_err, int expect_nokm)
{
    for (const opt_row &r : opt_rows) {
        long fd = sc(SYS_SOCKET, r.family, SOCK_DGRAM, 0);
        if (fd < 0)
            return 1000;
        long want_small = expect_len_err ? -EPERM : -EINVAL;
        long want_len = expect_len_err ? -EPERM : -EMSGSIZE;
        (void)expect_nokm;
        long got1 = setopt(fd, r.level, r.name, big, 8);
        long got2 = setopt(fd, r.level, r.name, big, 4097);
        long got3 = setopt(fd, r.level, r.name, big, 0);
        long got4 = setopt(fd, r.level, r.name, big, 4096);
        sys_close((int)fd);
        if (got1 != want_small || got2 != want_len || got3 != want_len || got4 != want_small) {
            print_num("option", r.name);
            print_num("  8 bytes", got1);
            print_num("  4097 bytes", got2);
            print_num("  0 bytes", got3);
            print_num("  4096 bytes", got4);
            return 1001;
        }
    }
    return 0;
}

int as_user(void *)
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 200;
    return options_answer(1, 0);
}

const char *const KM_CTL = "/sys/kernel/debug/xfrm_test_km/ctl";

// The test key manager's control file reachable (debugfs mounted here).
bool km_ctl_ready()
{
    long fd = sys_open(KM_CTL, O_WRONLY);
    if (fd >= 0) {
        sys_close((int)fd);
        return true;
    }
    sys_mkdir("/sys/kernel", 0755);
    sys_mkdir("/sys/kernel/debug", 0755);
    return sys(__NR_mount, L("none"), L("/sys/kernel/debug"), L("debugfs"), 0, 0) == 0;
}

// With the test key manager registered the option's record compiles into
// a socket policy: {direction, action} for each option, both directions.
int accepted_by_key_manager()
{
    CHECK(km_ctl_ready());
    CHECK(write_text_file(KM_CTL, "km-register") > 0);
    for (const opt_row &r : opt_rows) {
        long fd = sc(SYS_SOCKET, r.family, SOCK_DGRAM, 0);
        CHECK(fd >= 0);
        for (u32 dir = 0; dir < 2; dir++) {
            const u32 rec[2] = {dir, 0};
            CHECK(setopt(fd, r.level, r.name, rec, sizeof(rec)) == 0);
            CHECK(setopt(fd, r.level, r.name, rec, sizeof(rec)) == 0); // replaces the first
        }
        // A record the key manager cannot read is still refused.
        CHECK(setopt(fd, r.level, r.name, big, 3) == -EINVAL);
        sys_close((int)fd);
    }
    CHECK(write_text_file(KM_CTL, "km-unregister") > 0);
    return 0;
}

int policy_options()
{
    CHECK(proc_ready());
    // Root, no key manager: lengths first, then nobody compiles.
    CHECK(options_answer(0, 1) == 0);
    // Without CAP_NET_ADMIN every length is refused first.
    int st = in_child(as_user);
    CHECK(exited_with(st, 0));
    CHECK(accepted_by_key_manager() == 0);
    return 0;
}

// ---- settings

struct setting {
    const char *path;
    const char *dflt;
};
const setting settings[] = {
    {"/proc/sys/net/core/xfrm_aevent_etime", "10"},
    {"/proc/sys/net/core/xfrm_aevent_rseqth", "2"},
    {"/proc/sys/net/core/xfrm_larval_drop", "1"},
    {"/proc/sys/net/core/xfrm_acq_expires", "30"},
};
const char *const gc_thresholds[] = {"/proc/sys/net/ipv4/xfrm4_gc_thresh", "/proc/sys/net/ipv6/xfrm6_gc_thresh"};

char val[64];
const char *value(const char *path)
{
    long n = read_file(path, val, sizeof(val));
    if (n < 0)
        return "(none)";
    if (n > 0 && val[n - 1] == '\n')
        val[n - 1] = 0;
    return val;
}

bool exists(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return false;
    sys_close((int)fd);
    return true;
}

// A new namespace starts from the defaults whatever its parent holds.
int fresh_namespace_defaults(void *)
{
    if (sys(__NR_unshare, CLONE_NEWNET) != 0)
        return 201;
    for (const setting &s : settings)
        if (!streq(value(s.path), s.dflt))
            return 202;
    for (const char *p : gc_thresholds)
        if (!exists(p))
            return 203;
    // Changed here, untouched outside (checked by the parent).
    if (write_text_file("/proc/sys/net/core/xfrm_acq_expires", "45") != 2)
        return 204;
    if (!streq(value("/proc/sys/net/core/xfrm_acq_expires"), "45"))
        return 205;
    return 0;
}

int foreign_namespace_hides(void *arg)
{
    if (arg && sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 210;
    long err = sys(__NR_unshare, CLONE_NEWUSER);
    if (err != 0) {
        print_num("unshare of a user namespace", err);
        return 211;
    }
    if (sys(__NR_unshare, CLONE_NEWNET) != 0)
        return 212;
    for (const setting &s : settings)
        if (exists(s.path))
            return 213;
    for (const char *p : gc_thresholds)
        if (exists(p))
            return 214;
    return 0;
}

int settings_per_namespace()
{
    CHECK(proc_ready());
    for (const setting &s : settings) {
        if (!streq(value(s.path), s.dflt))
            print(s.path);
        CHECK(streq(value(s.path), s.dflt));
    }
    for (const char *p : gc_thresholds)
        CHECK(exists(p));

    // Values are kept, and a bad number is refused.
    CHECK(write_text_file("/proc/sys/net/core/xfrm_larval_drop", "0") == 1);
    CHECK(streq(value("/proc/sys/net/core/xfrm_larval_drop"), "0"));
    CHECK(write_text_file("/proc/sys/net/core/xfrm_larval_drop", "x") == -EINVAL);
    int st = in_child(fresh_namespace_defaults);
    if (!exited_with(st, 0))
        print_num("new namespace: failed at", exit_code(st));
    CHECK(exited_with(st, 0));
    CHECK(streq(value("/proc/sys/net/core/xfrm_larval_drop"), "0"));
    CHECK(streq(value("/proc/sys/net/core/xfrm_acq_expires"), "30"));
    CHECK(write_text_file("/proc/sys/net/core/xfrm_larval_drop", "1") == 1);

    // Owned by another user namespace (made by root or by uid 1000, once
    // users may make them): hidden.
    CHECK(write_text_file("/proc/sys/kernel/unprivileged_userns_clone", "1") == 1);
    void *const callers[] = {nullptr, (void *)1}; // root, uid 1000
    for (void *as_user_1000 : callers) {
        st = in_child(foreign_namespace_hides, as_user_1000);
        if (!exited_with(st, 0))
            print_num("foreign namespace: failed at", exit_code(st));
        CHECK(exited_with(st, 0));
    }
    CHECK(write_text_file("/proc/sys/kernel/unprivileged_userns_clone", "0") == 1);
    return 0;
}

} // namespace

CASES({"policy_options", policy_options}, {"settings_per_namespace", settings_per_namespace})
