// The network driver modules from user space: dummy loaded with its
// parameter, its devices as rtnetlink reports them, links of its kind made
// and refused, frames sent to it counted and dropped, its unloading taking
// every device along and its alias loading it again on a link request;
// nscore's exports guarded against a second owner, and held by the NE2000
// front end that imports them (no card needed for either).
#include <initializer_list>

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_link.h>

#include "runtime/ulib.h"
#include "packet/packet_client.h"

namespace {

using namespace rtnl_client;
using namespace packet_client;

const char moddir[] = "/lib/modules/3.16.0-9-vesk-686-pae/";

long finit_module(int fd, const char *args, int flags) { return sys(__NR_finit_module, fd, L(args), flags); }
long delete_module(const char *name, unsigned flags) { return sys(__NR_delete_module, L(name), (long)flags); }

void cat(char *dst, const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    memcpy(dst, a, la);
    memcpy(dst + la, b, lb + 1);
}

long load(const char *file, const char *args)
{
    char path[128];
    cat(path, moddir, file);
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = finit_module((int)fd, args, 0);
    sys_close((int)fd);
    return r;
}

bool contains(const char *hay, const char *needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (memcmp(hay, needle, n) == 0)
            return true;
    return false;
}

char text[8192];

bool loaded(const char *name)
{
    if (read_file("/proc/modules", text, sizeof(text)) < 0)
        return false;
    size_t n = strlen(name);
    for (const char *p = text; *p;) {
        if (memcmp(p, name, n) == 0 && p[n] == ' ')
            return true;
        while (*p && *p != '\n')
            p++;
        if (*p)
            p++;
    }
    return false;
}

// ---- the kernel log, read from a mark on
long kmsg_fd = -1;

void kmsg_mark()
{
    if (kmsg_fd < 0)
        kmsg_fd = sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    sys(__NR_lseek, kmsg_fd, 0, 2 /* SEEK_END */);
}

bool kmsg_has(const char *needle)
{
    char rec[1024];
    long n;
    while ((n = sys_read((int)kmsg_fd, rec, sizeof(rec) - 1)) > 0 || n == -EPIPE) {
        if (n < 0)
            continue;
        rec[n] = '\0';
        if (contains(rec, needle))
            return true;
    }
    print("netmod: not in the log: ");
    print(needle);
    print("\n");
    return false;
}

// ---- links as rtnetlink describes them

struct link {
    bool found;
    int index;
    unsigned int flags;
    u32 txqlen;
    unsigned char addr[6];
    int addr_len;
    char kind[16];
    struct rtnl_link_stats64 stats;
};

int rtnl_socket() { return open_socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE); }

struct ifinfomsg link_hdr(int index = 0, unsigned int flags = 0, unsigned int change = 0)
{
    struct ifinfomsg ifm;
    memset(&ifm, 0, sizeof(ifm));
    ifm.ifi_index = index;
    ifm.ifi_flags = flags;
    ifm.ifi_change = change;
    return ifm;
}

// The link called `name`; `found` false when there is none.
link get_link(const char *name)
{
    link l;
    memset(&l, 0, sizeof(l));
    int fd = rtnl_socket();
    request r;
    struct ifinfomsg ifm = link_hdr();
    r.start(RTM_GETLINK, 0, &ifm, sizeof(ifm), 1);
    r.put_str(IFLA_IFNAME, name);
    if (send_raw(fd, r.buf, r.nlh()->nlmsg_len) == (long)r.nlh()->nlmsg_len && recv_raw(fd, rbuf, sizeof(rbuf)) > 0) {
        const struct nlmsghdr *h = (const struct nlmsghdr *)rbuf;
        if (h->nlmsg_type == RTM_NEWLINK) {
            const struct ifinfomsg *m = (const struct ifinfomsg *)NLMSG_DATA(h);
            l.found = true;
            l.index = m->ifi_index;
            l.flags = m->ifi_flags;
            for_each_attr(h, sizeof(struct ifinfomsg), [&](int type, const unsigned char *p, int len) {
                if (type == IFLA_TXQLEN && len == 4)
                    memcpy(&l.txqlen, p, 4);
                else if (type == IFLA_ADDRESS && len <= 6) {
                    memcpy(l.addr, p, (size_t)len);
                    l.addr_len = len;
                } else if (type == IFLA_STATS64 && len == (int)sizeof(l.stats))
                    memcpy(&l.stats, p, sizeof(l.stats));
                else if (type == IFLA_LINKINFO) {
                    const unsigned char *q = p;
                    int rem = len;
                    while (rem >= (int)NLA_HDRLEN) {
                        const struct nlattr *a = (const struct nlattr *)q;
                        if (a->nla_len < NLA_HDRLEN || a->nla_len > rem)
                            break;
                        if ((a->nla_type & 0x3fff) == IFLA_INFO_KIND && a->nla_len - NLA_HDRLEN < 16)
                            memcpy(l.kind, q + NLA_HDRLEN, a->nla_len - NLA_HDRLEN);
                        rem -= NLA_ALIGN(a->nla_len);
                        q += NLA_ALIGN(a->nla_len);
                    }
                }
            });
        }
    }
    sys_close(fd);
    return l;
}

// Asks for a new link of kind "dummy" called `name`, with an address of
// `addr_len` bytes when `addr` is given; the acknowledgement's error.
int new_dummy(const char *name, const unsigned char *addr = nullptr, int addr_len = 6)
{
    int fd = rtnl_socket();
    request r;
    struct ifinfomsg ifm = link_hdr();
    r.start(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, &ifm, sizeof(ifm), 2);
    r.put_str(IFLA_IFNAME, name);
    if (addr)
        r.put(IFLA_ADDRESS, addr, (size_t)addr_len);
    struct nlattr *li = r.nest_start(IFLA_LINKINFO);
    r.put_str(IFLA_INFO_KIND, "dummy");
    r.nest_end(li);
    int err = send_and_ack(fd, r);
    sys_close(fd);
    return err;
}

int set_up(int index)
{
    int fd = rtnl_socket();
    request r;
    struct ifinfomsg ifm = link_hdr(index, IFF_UP, IFF_UP);
    r.start(RTM_NEWLINK, 0, &ifm, sizeof(ifm), 3);
    int err = send_and_ack(fd, r);
    sys_close(fd);
    return err;
}

bool random_local_unicast(const link &l) { return l.addr_len == 6 && (l.addr[0] & 0x03) == 0x02; }

// ---- cases

// Two devices at load; each an Ethernet-like device with no queue, no ARP,
// no multicast, and an address of its own drawn at random.
int load_with_two_devices()
{
    CHECK(!get_link("dummy0").found);
    CHECK(load("dummy.ko", "numdummies=2") == 0);
    CHECK(loaded("dummy"));
    link d0 = get_link("dummy0"), d1 = get_link("dummy1");
    CHECK(d0.found && d1.found);
    CHECK(!get_link("dummy2").found);
    for (const link *l : {&d0, &d1}) {
        CHECK(l->txqlen == 0);
        CHECK(l->flags & IFF_NOARP);
        CHECK(!(l->flags & IFF_MULTICAST));
        CHECK(random_local_unicast(*l));
        CHECK(streq(l->kind, "dummy"));
    }
    CHECK(memcmp(d0.addr, d1.addr, 6) != 0);
    // The parameter does not show in /sys/module.
    CHECK(sysfs_ready());
    CHECK(sys(__NR_access, L("/tmp/sys/module/dummy/initstate"), 0) == 0);
    CHECK(sys(__NR_access, L("/tmp/sys/module/dummy/parameters/numdummies"), 0) == -ENOENT);
    return 0;
}

// Links of the kind at run time: a name of the caller's, an address of
// the caller's if it is a valid unicast one.
int links_of_the_kind()
{
    CHECK(new_dummy("dummy9") == 0);
    link l = get_link("dummy9");
    CHECK(l.found && streq(l.kind, "dummy") && random_local_unicast(l));
    CHECK(new_dummy("dummy9") == -EEXIST);

    const unsigned char mine[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
    const unsigned char multicast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const unsigned char zero[6] = {0, 0, 0, 0, 0, 0};
    const struct {
        const unsigned char *addr;
        int len;
        int error;
    } addrs[] = {
        {mine, 5, -EINVAL},
        {multicast, 6, -EADDRNOTAVAIL},
        {zero, 6, -EADDRNOTAVAIL},
    };
    for (const auto &a : addrs) {
        CHECK(new_dummy("dummy8", a.addr, a.len) == a.error);
        CHECK(!get_link("dummy8").found);
    }
    CHECK(new_dummy("dummy8", mine, 6) == 0);
    l = get_link("dummy8");
    CHECK(l.found && memcmp(l.addr, mine, 6) == 0);
    return 0;
}

// Whatever is sent is counted as sent and never comes back.
int frames_are_counted_and_dropped()
{
    link l = get_link("dummy9");
    CHECK(l.found);
    CHECK(set_up(l.index) == 0);
    int fd = psock(SOCK_RAW, P_EX);
    CHECK(fd >= 0);
    CHECK(pbind(fd, l.index, P_EX) == 0);
    unsigned char buf[200];
    const unsigned char dst[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
    const size_t payloads[] = {46, 86, 186}; // frames of 60, 100 and 200 bytes
    u64 bytes = 0;
    for (size_t n : payloads) {
        size_t len = frame(buf, dst, P_EX, n);
        CHECK(psend_to(fd, buf, len, l.index, P_EX, dst) == (long)len);
        bytes += len;
    }
    link after = get_link("dummy9");
    CHECK(after.stats.tx_packets == l.stats.tx_packets + 3);
    CHECK(after.stats.tx_bytes == l.stats.tx_bytes + bytes);
    CHECK(after.stats.rx_packets == 0 && after.stats.rx_bytes == 0);
    CHECK(!readable(fd, 100));
    sys_close(fd);
    return 0;
}

// Unloading takes the devices made at load and at run time; a link
// request for the kind loads the module again through its alias.
int unload_and_alias()
{
    CHECK(delete_module("dummy", O_NONBLOCK) == 0);
    CHECK(!loaded("dummy"));
    for (const char *name : {"dummy0", "dummy1", "dummy8", "dummy9"})
        CHECK(!get_link(name).found);

    CHECK(new_dummy("dummy7") == 0);
    CHECK(loaded("dummy"));
    CHECK(get_link("dummy7").found);
    CHECK(get_link("dummy0").found); // the default parameter: one device
    CHECK(delete_module("dummy", O_NONBLOCK) == 0);
    CHECK(!get_link("dummy7").found && !get_link("dummy0").found);

    // No devices at load, but the kind is there.
    CHECK(load("dummy.ko", "numdummies=0") == 0);
    CHECK(!get_link("dummy0").found);
    CHECK(new_dummy("dummy5") == 0);
    CHECK(delete_module("dummy", O_NONBLOCK) == 0);
    CHECK(!get_link("dummy5").found);
    return 0;
}

// nscore alone loads (its init does nothing); its exports have one owner,
// and the front end that imports them keeps it loaded.
int nscore_exports_and_users()
{
    CHECK(load("nscore.ko", "") == 0);
    kmsg_mark();
    CHECK(load("modtest_ei.ko", "") == -ENOEXEC);
    CHECK(kmsg_has("exports duplicate symbol ei_open (owned by nscore)"));
    CHECK(!loaded("modtest_ei"));

    CHECK(load("ne2kfront.ko", "") == 0);
    CHECK(delete_module("nscore", O_NONBLOCK) == -EWOULDBLOCK);
    CHECK(loaded("nscore"));
    CHECK(delete_module("ne2kfront", O_NONBLOCK) == 0);
    CHECK(delete_module("nscore", O_NONBLOCK) == 0);
    CHECK(!loaded("nscore"));

    // An ISA card where none is: the probe fails and nothing stays.
    CHECK(load("nscore.ko", "") == 0);
    CHECK(load("ne2kfront.ko", "io=0x300 irq=10") == -ENODEV);
    CHECK(!loaded("ne2kfront"));
    CHECK(delete_module("nscore", O_NONBLOCK) == 0);
    return 0;
}

} // namespace

CASES({"load_with_two_devices", load_with_two_devices}, {"links_of_the_kind", links_of_the_kind},
      {"frames_are_counted_and_dropped", frames_are_counted_and_dropped}, {"unload_and_alias", unload_and_alias},
      {"nscore_exports_and_users", nscore_exports_and_users})
