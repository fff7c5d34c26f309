// Generic netlink from user space: the controller "nlctrl" resolves a
// family by name and by id, refuses bad requests, lists every family in a
// dump; and the kernel-object events reach an unprivileged listener of
// protocol 15, group 1, when a device is asked for an "add" event.
#include <initializer_list>

#include "genl_client.h"
#include "runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/genetlink.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/unistd.h>

namespace {

// The controller's family message, taken apart.
struct family {
    u8 cmd, version;
    u16 id;
    char name[GENL_NAMSIZ];
    u32 fam_version, hdrsize, maxattr;
    int n_ops;
    u32 op_id, op_flags; // the first command
    int n_groups;
    u32 grp_id; // the first group
    char grp_name[GENL_NAMSIZ];
};

bool parse_family(const nlmsghdr *nlh, family *f)
{
    memset(f, 0, sizeof(*f));
    if (nlh->nlmsg_type != GENL_ID_CTRL || nlh->nlmsg_len < (u32)(NLMSG_HDRLEN + GENL_HDRLEN))
        return false;
    const genlmsghdr *g = (const genlmsghdr *)((const unsigned char *)nlh + NLMSG_HDRLEN);
    f->cmd = g->cmd;
    f->version = g->version;
    const nlattr *tb[CTRL_ATTR_MAX + 1];
    attrs((const unsigned char *)g + GENL_HDRLEN, (int)nlh->nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN, tb, CTRL_ATTR_MAX);
    if (!tb[CTRL_ATTR_FAMILY_ID] || !tb[CTRL_ATTR_FAMILY_NAME])
        return false;
    f->id = get_u16(tb[CTRL_ATTR_FAMILY_ID]);
    int n = payload_len(tb[CTRL_ATTR_FAMILY_NAME]);
    if (n > GENL_NAMSIZ)
        n = GENL_NAMSIZ;
    memcpy(f->name, payload(tb[CTRL_ATTR_FAMILY_NAME]), n);
    f->name[GENL_NAMSIZ - 1] = 0;
    if (tb[CTRL_ATTR_VERSION])
        f->fam_version = get_u32(tb[CTRL_ATTR_VERSION]);
    if (tb[CTRL_ATTR_HDRSIZE])
        f->hdrsize = get_u32(tb[CTRL_ATTR_HDRSIZE]);
    if (tb[CTRL_ATTR_MAXATTR])
        f->maxattr = get_u32(tb[CTRL_ATTR_MAXATTR]);
    if (const nlattr *ops = tb[CTRL_ATTR_OPS]) {
        const unsigned char *p = payload(ops);
        int rem = payload_len(ops);
        while (rem >= NLA_HDRLEN) {
            const nlattr *nest = (const nlattr *)p;
            if (nest->nla_len < NLA_HDRLEN || nest->nla_len > rem)
                break;
            if (f->n_ops == 0) {
                const nlattr *op[CTRL_ATTR_OP_MAX + 1];
                attrs(payload(nest), payload_len(nest), op, CTRL_ATTR_OP_MAX);
                if (op[CTRL_ATTR_OP_ID] && op[CTRL_ATTR_OP_FLAGS]) {
                    f->op_id = get_u32(op[CTRL_ATTR_OP_ID]);
                    f->op_flags = get_u32(op[CTRL_ATTR_OP_FLAGS]);
                }
            }
            f->n_ops++;
            p += NLA_ALIGN(nest->nla_len);
            rem -= NLA_ALIGN(nest->nla_len);
        }
    }
    if (const nlattr *grps = tb[CTRL_ATTR_MCAST_GROUPS]) {
        const unsigned char *p = payload(grps);
        int rem = payload_len(grps);
        while (rem >= NLA_HDRLEN) {
            const nlattr *nest = (const nlattr *)p;
            if (nest->nla_len < NLA_HDRLEN || nest->nla_len > rem)
                break;
            if (f->n_groups == 0) {
                const nlattr *gr[CTRL_ATTR_MCAST_GRP_MAX + 1];
                attrs(payload(nest), payload_len(nest), gr, CTRL_ATTR_MCAST_GRP_MAX);
                if (gr[CTRL_ATTR_MCAST_GRP_ID] && gr[CTRL_ATTR_MCAST_GRP_NAME]) {
                    f->grp_id = get_u32(gr[CTRL_ATTR_MCAST_GRP_ID]);
                    int l = payload_len(gr[CTRL_ATTR_MCAST_GRP_NAME]);
                    memcpy(f->grp_name, payload(gr[CTRL_ATTR_MCAST_GRP_NAME]), l < GENL_NAMSIZ ? l : GENL_NAMSIZ);
                    f->grp_name[GENL_NAMSIZ - 1] = 0;
                }
            }
            f->n_groups++;
            p += NLA_ALIGN(nest->nla_len);
            rem -= NLA_ALIGN(nest->nla_len);
        }
    }
    return true;
}

unsigned char buf[16384];

// The error of the NLMSG_ERROR at p (1 when p is something else).
int error_of(const nlmsghdr *nlh)
{
    if (nlh->nlmsg_type != NLMSG_ERROR)
        return 1;
    return ((const nlmsgerr *)((const unsigned char *)nlh + NLMSG_HDRLEN))->error;
}

int getfamily_by_name()
{
    long fd = nl_open(NETLINK_GENERIC);
    CHECK(fd >= 0);
    request r(GENL_ID_CTRL, NLM_F_ACK, CTRL_CMD_GETFAMILY, 31337);
    r.put_str(CTRL_ATTR_FAMILY_NAME, "nlctrl");
    CHECK(send_kernel(fd, r.bytes, r.nlh.nlmsg_len) == (long)r.nlh.nlmsg_len);
    long n = recv_nb(fd, buf, sizeof(buf));
    CHECK(n > NLMSG_HDRLEN);
    const nlmsghdr *nlh = (const nlmsghdr *)buf;
    CHECK(nlh->nlmsg_seq == 31337);
    CHECK(nlh->nlmsg_pid == nl_port(fd));
    family f;
    CHECK(parse_family(nlh, &f));
    CHECK(f.cmd == CTRL_CMD_NEWFAMILY);
    CHECK(f.version == 2);
    CHECK(f.id == 16);
    CHECK(streq(f.name, "nlctrl"));
    CHECK(f.fam_version == 2);
    CHECK(f.hdrsize == 0);
    CHECK(f.maxattr == 7);
    CHECK(f.n_ops == 1);
    CHECK(f.op_id == CTRL_CMD_GETFAMILY);
    CHECK(f.op_flags == (GENL_CMD_CAP_DO | GENL_CMD_CAP_DUMP | GENL_CMD_CAP_HASPOL));
    CHECK(f.n_groups == 1);
    CHECK(f.grp_id == 16);
    CHECK(streq(f.grp_name, "notify"));
    // The acknowledgement asked for follows the answer.
    n = recv_nb(fd, buf, sizeof(buf));
    CHECK(n == 36);
    CHECK(error_of((const nlmsghdr *)buf) == 0);
    CHECK(recv_nb(fd, buf, sizeof(buf)) == -EAGAIN);

    // By id, without an acknowledgement.
    request byid(GENL_ID_CTRL, 0, CTRL_CMD_GETFAMILY, 2);
    byid.put_u16(CTRL_ATTR_FAMILY_ID, 16);
    CHECK(send_kernel(fd, byid.bytes, byid.nlh.nlmsg_len) == (long)byid.nlh.nlmsg_len);
    CHECK(recv_nb(fd, buf, sizeof(buf)) > 0);
    CHECK(parse_family((const nlmsghdr *)buf, &f));
    CHECK(streq(f.name, "nlctrl"));
    CHECK(recv_nb(fd, buf, sizeof(buf)) == -EAGAIN);
    sys_close((int)fd);
    return 0;
}

int getfamily_refusals()
{
    long fd = nl_open(NETLINK_GENERIC);
    CHECK(fd >= 0);
    struct row {
        u16 type;
        u8 cmd;
        const char *name; // null: no name attribute
        int name_len;     // bytes of the name attribute (-1: with its NUL)
        int error;
    } rows[] = {
        {GENL_ID_CTRL, CTRL_CMD_GETFAMILY, "no_such_family", -1, -ENOENT},
        {GENL_ID_CTRL, CTRL_CMD_GETFAMILY, nullptr, 0, -EINVAL},
        {GENL_ID_CTRL, CTRL_CMD_GETFAMILY, "abcdefghijklmnop", 16, -EINVAL},
        {GENL_ID_CTRL, CTRL_CMD_NEWFAMILY, "nlctrl", -1, -EOPNOTSUPP},
        {999, CTRL_CMD_GETFAMILY, "nlctrl", -1, -ENOENT},
    };
    for (const row &rw : rows) {
        request r(rw.type, 0, rw.cmd, 5);
        if (rw.name)
            r.put(CTRL_ATTR_FAMILY_NAME, rw.name, rw.name_len < 0 ? strlen(rw.name) + 1 : (size_t)rw.name_len);
        CHECK(send_kernel(fd, r.bytes, r.nlh.nlmsg_len) == (long)r.nlh.nlmsg_len);
        long n = recv_nb(fd, buf, sizeof(buf));
        // An error carries the whole request after its number.
        CHECK(n == (long)NLMSG_ALIGN(NLMSG_HDRLEN + 4 + r.nlh.nlmsg_len));
        CHECK(error_of((const nlmsghdr *)buf) == rw.error);
        CHECK(!memcmp(buf + NLMSG_HDRLEN + 4, r.bytes, r.nlh.nlmsg_len));
    }
    sys_close((int)fd);
    return 0;
}

int dump_of_families()
{
    long fd = nl_open(NETLINK_GENERIC);
    CHECK(fd >= 0);
    request r(GENL_ID_CTRL, NLM_F_DUMP, CTRL_CMD_GETFAMILY, 9);
    CHECK(send_kernel(fd, r.bytes, r.nlh.nlmsg_len) == (long)r.nlh.nlmsg_len);
    int nlctrl = 0, acpi_event = 0, tcp_metrics = 0, vfs_dquot = 0, taskstats = 0, others = 0;
    bool done = false;
    for (int parts = 0; parts < 100 && !done; parts++) {
        long n = recv_nb(fd, buf, 4096);
        CHECK(n > 0);
        int rem = (int)n;
        for (const nlmsghdr *nlh = (const nlmsghdr *)buf; NLMSG_OK(nlh, rem); nlh = NLMSG_NEXT(nlh, rem)) {
            CHECK(nlh->nlmsg_flags & NLM_F_MULTI);
            CHECK(nlh->nlmsg_seq == 9);
            if (nlh->nlmsg_type == NLMSG_DONE) {
                CHECK(*(const int *)NLMSG_DATA(nlh) == 0);
                done = true;
                break;
            }
            family f;
            CHECK(parse_family(nlh, &f));
            CHECK(f.cmd == CTRL_CMD_NEWFAMILY);
            if (streq(f.name, "nlctrl")) {
                nlctrl++;
                CHECK(f.id == 16);
            } else if (streq(f.name, "acpi_event")) {
                acpi_event++;
                CHECK(f.fam_version == 1);
                CHECK(f.n_groups == 1);
                CHECK(streq(f.grp_name, "acpi_mc_group"));
            } else if (streq(f.name, "tcp_metrics")) {
                tcp_metrics++;
                CHECK(f.n_groups == 0);
            } else if (streq(f.name, "VFS_DQUOT")) {
                // The quota warnings: fixed id and group number.
                vfs_dquot++;
                CHECK(f.id == 17);
                CHECK(f.fam_version == 1);
                CHECK(f.n_groups == 1);
                CHECK(streq(f.grp_name, "events"));
                CHECK(f.grp_id == 17);
            } else if (streq(f.name, "TASKSTATS")) {
                // Task statistics: two commands, no groups.
                taskstats++;
                CHECK(f.fam_version == 1);
                CHECK(f.maxattr == 4);
                CHECK(f.n_ops == 2);
                CHECK(f.n_groups == 0);
            } else {
                others++;
            }
        }
    }
    CHECK(done);
    CHECK(nlctrl == 1);
    CHECK(acpi_event == 1);
    CHECK(tcp_metrics == 1);
    CHECK(vfs_dquot == 1);
    CHECK(taskstats == 1);
    CHECK(others == 0);
    CHECK(recv_nb(fd, buf, sizeof(buf)) == -EAGAIN);
    sys_close((int)fd);
    return 0;
}

bool has_var(const unsigned char *p, long n, const char *var)
{
    const size_t len = strlen(var);
    for (long i = 0; i < n;) {
        const char *s = (const char *)p + i;
        const size_t sl = strlen(s);
        if (sl == len && !memcmp(s, var, len))
            return true;
        i += (long)sl + 1;
    }
    return false;
}

// An unprivileged listener of group 1 sees the "add" event a device was
// asked for.
int uevent_add_reaches_listener()
{
    CHECK(sysfs_ready());
    int ready[2], go[2];
    CHECK(sys(__NR_pipe, L(ready)) == 0);
    CHECK(sys(__NR_pipe, L(go)) == 0);
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        sys_close(ready[0]);
        sys_close(go[1]);
        if (sys(__NR_setresuid, 65534, 65534, 65534) != 0)
            sys_exit(10);
        long fd = nl_open(NETLINK_KOBJECT_UEVENT, 1, SOCK_DGRAM);
        if (fd < 0)
            sys_exit(11);
        // Sending to the group is for the privileged.
        sockaddr_nl grp = {AF_NETLINK, 0, 0, 1};
        if (sc(SYS_SENDTO, fd, L("x"), 1, 0, L(&grp), sizeof(grp)) != -EPERM)
            sys_exit(12);
        char c = 1;
        sys_write(ready[1], &c, 1);
        if (sys_read(go[0], &c, 1) != 1)
            sys_exit(13);
        // The event was queued before the writer's write returned.
        long n = recv_nb(fd, buf, sizeof(buf));
        if (n <= 0)
            sys_exit(14);
        buf[n < (long)sizeof(buf) ? n : (long)sizeof(buf) - 1] = 0;
        static const char head[] = "add@/devices/virtual/mem/null";
        if (memcmp(buf, head, sizeof(head)))
            sys_exit(15);
        const unsigned char *vars = buf + sizeof(head);
        const long vn = n - (long)sizeof(head);
        static const char order[] = "ACTION=add\0DEVPATH=/devices/virtual/mem/null\0SUBSYSTEM=mem";
        if (memcmp(vars, order, sizeof(order)))
            sys_exit(16);
        for (const char *v : {"MAJOR=1", "MINOR=3", "DEVNAME=null"}) {
            if (!has_var(vars, vn, v))
                sys_exit(17);
        }
        // The last variable is the sequence number.
        const char *last = (const char *)buf + n - 1;
        while (last > (const char *)vars && last[-1])
            last--;
        if (memcmp(last, "SEQNUM=", 7))
            sys_exit(18);
        sys_exit(0);
    }
    sys_close(ready[1]);
    sys_close(go[0]);
    char c;
    CHECK(sys_read(ready[0], &c, 1) == 1);
    long fd = sys_open("/tmp/sys/class/mem/null/uevent", O_WRONLY);
    CHECK(fd >= 0);
    CHECK(sys_write((int)fd, "add", 3) == 3);
    sys_close((int)fd);
    CHECK(sys_write(go[1], &c, 1) == 1);
    int status = -1;
    CHECK(sys_wait4((int)pid, &status, 0) == pid);
    if (status != 0)
        print_num("listener's wait status", status);
    CHECK(status == 0);
    return 0;
}

} // namespace

CASES({"getfamily_by_name", getfamily_by_name}, {"getfamily_refusals", getfamily_refusals},
      {"dump_of_families", dump_of_families}, {"uevent_add_reaches_listener", uevent_add_reaches_listener})
