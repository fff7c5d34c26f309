// The interface ioctls and /proc/net/dev as a program sees them, through a
// datagram socket of the test image's test family (its ioctl hands every
// device command to the device layer).  The program runs alone as the
// first process, as root; the unprivileged case drops to a user in its own
// child.
#include <uapi/tovix/if.h>
#include <uapi/tovix/sockios.h>
#include <uapi/tovix/socket.h>

#include "runtime/ulib.h"

#include "../kernel/net/test_family.h"

namespace {

// The test image's datagram family (tests/kernel/net/test_family.h).
constexpr int TEST_FAMILY = AF_KTEST;
constexpr int ARPHRD_LOOPBACK = 772;

long sys_socket(int family, int type, int protocol)
{
    long args[3] = {family, type, protocol};
    return sys(__NR_socketcall, SYS_SOCKET, L(args));
}
long ioctl(int fd, unsigned long cmd, void *arg) { return sys(__NR_ioctl, fd, (long)cmd, L(arg)); }

int test_socket()
{
    long fd = sys_socket(TEST_FAMILY, SOCK_DGRAM, 0);
    return fd < 0 ? -1 : (int)fd;
}

void set_name(struct ifreq &ifr, const char *name)
{
    memset(&ifr, 0, sizeof(ifr));
    size_t n = strlen(name);
    memcpy(ifr.ifr_name, name, n < IFNAMSIZ ? n : IFNAMSIZ - 1);
}

int ifconf_with_a_null_buffer_counts()
{
    int fd = test_socket();
    CHECK(fd >= 0);
    struct ifconf ifc;
    ifc.ifc_len = 12345;
    ifc.ifc_buf = nullptr;
    CHECK(ioctl(fd, SIOCGIFCONF, &ifc) == 0);
    // No address family lists interfaces yet: nothing to count.
    CHECK(ifc.ifc_len == 0);
    CHECK(ioctl(fd, SIOCGIFCONF, (void *)0xfffff000ul) == -EFAULT);
    sys_close(fd);
    return 0;
}

int queries_on_lo_and_an_alias()
{
    int fd = test_socket();
    CHECK(fd >= 0);
    struct ifreq ifr;

    set_name(ifr, "lo");
    CHECK(ioctl(fd, SIOCGIFFLAGS, &ifr) == 0);
    CHECK(ifr.ifr_flags & IFF_LOOPBACK);
    set_name(ifr, "lo:1");
    CHECK(ioctl(fd, SIOCGIFFLAGS, &ifr) == 0);
    CHECK(ifr.ifr_flags & IFF_LOOPBACK);
    CHECK(streq(ifr.ifr_name, "lo:1")); // handed back as given

    set_name(ifr, "lo");
    CHECK(ioctl(fd, SIOCGIFINDEX, &ifr) == 0);
    CHECK(ifr.ifr_ifindex == 1);

    set_name(ifr, "");
    ifr.ifr_ifindex = 1;
    CHECK(ioctl(fd, SIOCGIFNAME, &ifr) == 0);
    CHECK(streq(ifr.ifr_name, "lo"));
    ifr.ifr_ifindex = 999;
    CHECK(ioctl(fd, SIOCGIFNAME, &ifr) == -ENODEV);

    set_name(ifr, "lo");
    CHECK(ioctl(fd, SIOCGIFMTU, &ifr) == 0);
    CHECK(ifr.ifr_mtu == 65536);

    set_name(ifr, "lo");
    memset(ifr.ifr_hwaddr.sa_data, 0x5a, sizeof(ifr.ifr_hwaddr.sa_data));
    CHECK(ioctl(fd, SIOCGIFHWADDR, &ifr) == 0);
    CHECK(ifr.ifr_hwaddr.sa_family == ARPHRD_LOOPBACK);
    for (int i = 0; i < 6; i++)
        CHECK(ifr.ifr_hwaddr.sa_data[i] == 0);

    set_name(ifr, "lo");
    CHECK(ioctl(fd, SIOCGIFTXQLEN, &ifr) == 0);
    CHECK(ifr.ifr_qlen == 0);
    CHECK(ioctl(fd, SIOCGIFMETRIC, &ifr) == 0);
    CHECK(ifr.ifr_metric == 0);
    sys_close(fd);
    return 0;
}

int errors_of_the_table()
{
    int fd = test_socket();
    CHECK(fd >= 0);
    struct ifreq ifr;
    set_name(ifr, "nosuch0");
    CHECK(ioctl(fd, SIOCGIFFLAGS, &ifr) == -ENODEV);
    CHECK(ioctl(fd, SIOCGIFMTU, &ifr) == -ENODEV);
    set_name(ifr, "nosuch0");
    ifr.ifr_mtu = 1000;
    CHECK(ioctl(fd, SIOCSIFMTU, &ifr) == -ENODEV);

    set_name(ifr, "lo");
    ifr.ifr_qlen = -1;
    CHECK(ioctl(fd, SIOCSIFTXQLEN, &ifr) == -EINVAL);
    set_name(ifr, "lo");
    ifr.ifr_metric = 3;
    CHECK(ioctl(fd, SIOCSIFMETRIC, &ifr) == -EOPNOTSUPP);
    set_name(ifr, "lo");
    CHECK(ioctl(fd, SIOCGIFSLAVE, &ifr) == -EINVAL);
    set_name(ifr, "lo");
    ifr.ifr_hwaddr.sa_family = 1;
    CHECK(ioctl(fd, SIOCADDMULTI, &ifr) == -EINVAL);
    // Not a command of the table.
    CHECK(ioctl(fd, 0x89a9, &ifr) == -ENOTTY);
    // A request record that cannot be read.
    CHECK(ioctl(fd, SIOCGIFFLAGS, (void *)0xfffff000ul) == -EFAULT);
    CHECK(ioctl(fd, SIOCGIFNAME, nullptr) == -EFAULT);
    sys_close(fd);
    return 0;
}

int drop_to_user()
{
    // setresuid to an ordinary user drops every capability.
    return (int)sys(__NR_setresuid, 1000, 1000, 1000);
}

int flags_need_net_admin()
{
    int fd = test_socket();
    CHECK(fd >= 0);
    struct ifreq ifr;
    set_name(ifr, "lo");
    CHECK(ioctl(fd, SIOCGIFFLAGS, &ifr) == 0);
    short was = ifr.ifr_flags;

    long pid = sys_fork();
    if (pid == 0) {
        if (drop_to_user())
            sys(__NR_exit, 2);
        struct ifreq r;
        set_name(r, "lo");
        r.ifr_flags = (short)(was | IFF_UP);
        sys(__NR_exit, ioctl(fd, SIOCSIFFLAGS, &r) == -EPERM ? 0 : 1);
    }
    CHECK(exited_with(reap(pid), 0));

    set_name(ifr, "lo");
    ifr.ifr_flags = (short)(was | IFF_UP);
    CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    set_name(ifr, "lo");
    CHECK(ioctl(fd, SIOCGIFFLAGS, &ifr) == 0);
    CHECK((ifr.ifr_flags & (IFF_UP | IFF_RUNNING | IFF_LOOPBACK)) == (IFF_UP | IFF_RUNNING | IFF_LOOPBACK));

    // And down again, as it was found.
    set_name(ifr, "lo");
    ifr.ifr_flags = was;
    CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    sys_close(fd);
    return 0;
}

char buf[4096];

int proc_net_dev_lists_lo()
{
    CHECK(read_file("/proc/net/dev", buf, sizeof(buf)) > 0);
    const char *header = "Inter-|   Receive                                                |  Transmit\n"
                         " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
                         "drop fifo colls carrier compressed\n";
    CHECK(starts_with(buf, header));
    const char *line = buf + strlen(header);
    CHECK(starts_with(line, "    lo:"));
    // Sixteen counters follow the name.
    int fields = 0;
    bool in_field = false;
    for (const char *p = line + 7; *p && *p != '\n'; p++) {
        bool digit = *p >= '0' && *p <= '9';
        if (digit && !in_field)
            fields++;
        in_field = digit;
    }
    CHECK(fields == 16);
    return 0;
}

int net_core_sysctls()
{
    CHECK(write_number_file("/proc/sys/net/core/wmem_max", 0) == -EINVAL);
    CHECK(read_number_file("/proc/sys/net/core/wmem_max") > 0);
    CHECK(write_number_file("/proc/sys/net/core/rps_sock_flow_entries", 100) > 0);
    CHECK(read_number_file("/proc/sys/net/core/rps_sock_flow_entries") == 128);
    CHECK(write_number_file("/proc/sys/net/core/rps_sock_flow_entries", 0) > 0);
    CHECK(write_number_file("/proc/sys/net/core/flow_limit_table_len", 1000) == -EINVAL);
    CHECK(write_number_file("/proc/sys/net/core/somaxconn", 70000) == -EINVAL);
    CHECK(read_number_file("/proc/sys/net/core/somaxconn") == 128);
    return 0;
}

} // namespace

CASES({"ifconf_with_a_null_buffer_counts", ifconf_with_a_null_buffer_counts},
      {"queries_on_lo_and_an_alias", queries_on_lo_and_an_alias}, {"errors_of_the_table", errors_of_the_table},
      {"flags_need_net_admin", flags_need_net_admin}, {"proc_net_dev_lists_lo", proc_net_dev_lists_lo},
      {"net_core_sysctls", net_core_sysctls})
