// The IPsec key-manager netlink protocol (6) has no kernel socket in the
// system: opening one asks for its module by name and then fails with
// EPROTONOSUPPORT, for root and for an unprivileged user alike, each time
// (a failed request is not remembered as a success).  The program is also
// the module loader the kernel runs: called as "modprobe -q -- NAME" it
// appends NAME to /tmp/modreq and answers that there is no such module.
#include "../genl_client.h"
#include "../runtime/ulib.h"
#include "loader.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/unistd.h>

namespace {

using xfrm_loader::requests;

const char *const WANTED = "net-pf-16-proto-6\n";

bool loader_ready()
{
    if (!proc_ready())
        return false;
    return xfrm_loader::become_loader("/bin/t_xfrm_nl");
}

// One open as `uid` (0 stays root): the socket's result, or 1000 + step on
// a failure of the child itself.
long open_as(unsigned int uid, int type)
{
    long pid = sys_fork();
    if (pid == 0) {
        if (uid && sys(__NR_setresuid, uid, uid, uid) != 0)
            sys_exit(101);
        long fd = sc(SYS_SOCKET, AF_NETLINK, type, NETLINK_XFRM);
        if (fd >= 0)
            sys_exit(102);
        sys_exit((int)-fd);
    }
    int status = -1;
    if (sys_wait4((int)pid, &status, 0) != pid)
        return 1000;
    return (status & 0x7f) ? 1001 : -((status >> 8) & 0xff);
}

int refused_after_request()
{
    struct {
        unsigned int uid;
        int type;
    } rows[] = {
        {0, SOCK_RAW},
        {0, SOCK_DGRAM},
        {1000, SOCK_RAW},
    };
    for (const auto &r : rows) {
        CHECK(loader_ready());
        CHECK(open_as(r.uid, r.type) == -EPROTONOSUPPORT);
        CHECK(streq(requests(), WANTED));
    }
    return 0;
}

const user_case cases[] = {
    {"refused_after_request", refused_after_request},
};

} // namespace

int main(int argc, char **argv, char **)
{
    xfrm_loader::answer_if_loader(argc, argv);
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
