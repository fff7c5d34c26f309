// IPsec states from user space through the test key manager's debugfs
// file: with the encapsulation modes present but no ESP type, a state
// asks for "xfrm-type-2-50" once per attempt and fails with
// EPROTONOSUPPORT; the key manager refuses replay windows above 32; only
// root may drive it.  The program is also the module loader the kernel
// runs: called as "modprobe -q -- NAME" it appends NAME to /tmp/modreq and
// answers that there is no such module.
#include <initializer_list>

#include "../ipv4/inet_client.h"
#include "../runtime/ulib.h"
#include "loader.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/unistd.h>

namespace {

using xfrm_loader::requests;

const char *const CTL = "/sys/kernel/debug/xfrm_test_km/ctl";

long mount(const char *src, const char *dst, const char *type)
{
    return sys(__NR_mount, L(src), L(dst), L(type), 0, 0);
}

// debugfs mounted (unless an earlier case did), this program the loader,
// the key manager and the test modes present, earlier requests forgotten.
bool ready()
{
    if (!proc_ready())
        return false;
    long fd = sys_open(CTL, O_WRONLY);
    if (fd < 0) {
        sys_mkdir("/sys/kernel", 0755);
        sys_mkdir("/sys/kernel/debug", 0755);
        if (mount("none", "/sys/kernel/debug", "debugfs") != 0)
            return false;
    } else {
        sys_close((int)fd);
    }
    for (const char *cmd : {"km-register", "test-modes"}) {
        long r = write_text_file(CTL, cmd);
        if (r < 0 && r != -EALREADY)
            return false;
    }
    return xfrm_loader::become_loader("/bin/t_xfrm_state");
}

// The result of one command: 0 or the negative errno of the write.
long command(const char *cmd)
{
    long r = write_text_file(CTL, cmd);
    return r < 0 ? r : 0;
}

int missing_type_requested_once()
{
    CHECK(ready());
    const char *add = "state-add proto=50 spi=0x100 dst=10.0.0.1 src=10.0.0.2 mode=0 reqid=1 window=8";
    for (int attempt = 0; attempt < 2; attempt++) {
        sys_unlink(xfrm_loader::REQ_LOG);
        CHECK(command(add) == -EPROTONOSUPPORT);
        CHECK(streq(requests(), "xfrm-type-2-50\n"));
    }
    // IPv6 asks under its own family number.
    sys_unlink(xfrm_loader::REQ_LOG);
    CHECK(command("state-add family=10 proto=51 spi=0x101 dst=2001:db8::1 src=2001:db8::2 mode=0") ==
          -EPROTONOSUPPORT);
    CHECK(streq(requests(), "xfrm-type-10-51\n"));
    return 0;
}

int key_manager_rules()
{
    CHECK(ready());
    struct {
        const char *cmd;
        long want;
    } rows[] = {
        {"state-add proto=50 spi=0x200 dst=10.0.0.1 src=10.0.0.2 mode=0 window=33", -EINVAL},
        {"state-add proto=50 spi=0x200 dst=10.0.0.1 src=10.0.0.2 mode=0 colour=3", -EINVAL},
        {"state-add proto=50 spi=0x200 dst=10.0.0.300 mode=0", -EINVAL},
        {"state-delete proto=50 spi=0x200 dst=10.0.0.1", -ESRCH},
        {"state-flush", -ESRCH},
        {"spi proto=17 dst=10.0.0.1 src=10.0.0.2 min=1 max=2", -EINVAL},
        {"spi proto=108 dst=10.0.0.1 src=10.0.0.2 min=1 max=70000", -EINVAL},
        {"km-register", -EALREADY},
        {"no-such-command", -EINVAL},
    };
    for (auto &r : rows)
        CHECK(command(r.cmd) == r.want);
    // Refused before anything was asked for.
    CHECK(streq(requests(), ""));
    return 0;
}

int only_root_drives_it()
{
    CHECK(ready());
    long pid = sys_fork();
    if (pid == 0) {
        if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
            sys_exit(10);
        long fd = sys_open(CTL, O_WRONLY);
        sys_exit(fd == -EACCES ? 0 : 11);
    }
    int status = -1;
    CHECK(sys_wait4((int)pid, &status, 0) == pid);
    CHECK(exited_with(status, 0));
    return 0;
}

// With larval drop on, a flow whose states are still being negotiated
// goes to a route that discards: the send succeeds and nothing leaves,
// while the key manager hears the acquire.  So it does when the flow had
// a bundle whose state was then deleted: the stale bundle is not used
// again.  Datagram and raw sockets alike, in transport and tunnel mode.
int larval_drop_discards_quietly()
{
    using namespace inet_client;
    CHECK(ready());
    CHECK(command("test-types") == 0 || command("test-types") == -EALREADY);
    CHECK(lo_up());
    // Loopback routes skip IPsec unless asked.
    CHECK(write_text_file("/proc/sys/net/ipv4/conf/lo/disable_xfrm", "0") == 1);
    CHECK(write_text_file("/proc/sys/net/core/xfrm_larval_drop", "1") == 1);
    const u32 peer = ip(127, 0, 0, 2);
    struct {
        const char *policy, *state, *reqid;
    } modes[] = {
        {"policy-add family=2 dir=1 action=0 tproto=50 tmode=0 treqid=77 dst=127.0.0.2 src=127.0.0.1 sel=1",
         "state-add family=2 proto=50 spi=0x7701 dst=127.0.0.2 src=127.0.0.1 mode=0 reqid=77 window=32 key=7",
         " proto 50 reqid 77\n"},
        {"policy-add family=2 dir=1 action=0 tproto=50 tmode=1 treqid=78 dst=127.0.0.2 src=127.0.0.1 sel=1",
         "state-add family=2 proto=50 spi=0x7801 dst=127.0.0.2 src=127.0.0.1 mode=1 reqid=78 window=32 key=8",
         " proto 50 reqid 78\n"},
    };
    for (auto &m : modes) {
        CHECK(command(m.policy) == 0);
        char payload[32] = "held back";
        int udp = inet_socket(SOCK_DGRAM, 0);
        CHECK(udp >= 0);
        struct sockaddr_in to = to_addr(peer);
        to.sin_port = bswap16(9);
        long args[6] = {udp, L(payload), (long)sizeof(payload), 0, L(&to), sizeof(to)};
        // Through a bundle over the state, then with the state gone.
        CHECK(command(m.state) == 0);
        CHECK(socketcall(SYS_SENDTO, args) == (long)sizeof(payload));
        CHECK(command("state-flush") == 0);
        for (int i = 0; i < 2; i++)
            CHECK(socketcall(SYS_SENDTO, args) == (long)sizeof(payload));
        int raw = inet_socket(SOCK_RAW, IPPROTO_ICMP);
        CHECK(raw >= 0);
        unsigned char echo[64];
        size_t n = build_icmp(echo, ICMP_ECHO, 1, 1, 16);
        CHECK(send_to(raw, echo, n, peer) == (long)n);
        sys_close(udp);
        sys_close(raw);
        char events[4096];
        CHECK(read_file("/sys/kernel/debug/xfrm_test_km/events", events, sizeof events) > 0);
        CHECK(find(events, m.reqid));
        CHECK(command("policy-flush") == 0);
        long flushed = command("state-flush");
        CHECK(flushed == 0 || flushed == -ESRCH);
    }
    CHECK(write_text_file("/proc/sys/net/ipv4/conf/lo/disable_xfrm", "1") == 1);
    return 0;
}

const user_case cases[] = {
    {"missing_type_requested_once", missing_type_requested_once},
    {"key_manager_rules", key_manager_rules},
    {"only_root_drives_it", only_root_drives_it},
    {"larval_drop_discards_quietly", larval_drop_discards_quietly},
};

} // namespace

int main(int argc, char **argv, char **)
{
    xfrm_loader::answer_if_loader(argc, argv);
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
