// The network driver modules from user space: dummy loaded with its
// parameter, its devices as rtnetlink reports them, links of its kind made
// and refused, frames sent to it counted and dropped, its unloading taking
// every device along and its alias loading it again on a link request;
// nscore's exports guarded against a second owner, and held by the NE2000
// front end that imports them (no card needed for either).
#include <initializer_list>

#include "netmod/netmod_client.h"

namespace {

using namespace netmod_client;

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
    // Up with IPv6 on, the device would send listener reports of its own.
    long conf = sys_open("/proc/sys/net/ipv6/conf/dummy9/disable_ipv6", O_WRONLY);
    CHECK(conf >= 0);
    CHECK(sys_write((int)conf, "1\n", 2) == 2);
    sys_close((int)conf);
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
