// ethtool as a program sees it: SIOCETHTOOL on an IPv4 datagram socket,
// on the loopback device and on a device of the dummy module.  The feature strings, the permanent address's
// size check, the privilege rule as an ordinary user, records that run
// into unmapped memory, commands without an answer; and the wireless
// extensions' /proc/net/wireless and ioctl range on a device without
// them.  The program runs alone as the first process, as root.
#include <uapi/tovix/errno.h>
#include <uapi/tovix/ethtool.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/sockios.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/wireless.h>

#include "runtime/ulib.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int ETOOSMALL = 525; // kernel-internal, but what ethtool answers here
constexpr long PAGE = 4096;

long sys_socket(int family, int type, int protocol)
{
    long args[3] = {family, type, protocol};
    return sys(__NR_socketcall, SYS_SOCKET, L(args));
}
long ioctl(int fd, unsigned long cmd, void *arg) { return sys(__NR_ioctl, fd, (long)cmd, L(arg)); }

int inet_socket()
{
    long fd = sys_socket(AF_INET, SOCK_DGRAM, 0);
    return fd < 0 ? -1 : (int)fd;
}

// One ethtool request for `dev` on the record `rec`.
long ethtool(int fd, const char *dev, void *rec)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    size_t n = strlen(dev);
    memcpy(ifr.ifr_name, dev, n < IFNAMSIZ ? n : IFNAMSIZ - 1);
    ifr.ifr_data = rec;
    return ioctl(fd, SIOCETHTOOL, &ifr);
}

alignas(8) unsigned char big[sizeof(struct ethtool_gstrings) + 64 * ETH_GSTRING_LEN];

// The features set is the kernel's own: 44 names, one per feature bit,
// empty for the bits without one, whatever the driver.
int check_feature_strings(const char *dev)
{
    int fd = inet_socket();
    CHECK(fd >= 0);
    struct ethtool_gstrings *gs = (struct ethtool_gstrings *)big;
    memset(big, 0x5a, sizeof(big));
    gs->cmd = ETHTOOL_GSTRINGS;
    gs->string_set = ETH_SS_FEATURES;
    CHECK(ethtool(fd, dev, gs) == 0);
    CHECK(gs->len == 44);
    const char *names = (const char *)gs->data;
    const struct {
        int bit;
        const char *name;
    } rows[] = {{0, "tx-scatter-gather"}, {1, "tx-checksum-ipv4"}, {2, ""}, {11, "tx-generic-segmentation"},
                {23, ""}, {27, ""}, {34, "rx-checksum"}, {36, "loopback"}, {43, "busy-poll"}};
    for (auto r : rows)
        CHECK(streq(names + r.bit * ETH_GSTRING_LEN, r.name));
    // Nothing past the 44th name is written.
    CHECK(big[sizeof(*gs) + 44 * ETH_GSTRING_LEN] == 0x5a);

    // The size query agrees; loopback's driver offers no set of its own.
    alignas(8) unsigned char info_buf[sizeof(struct ethtool_sset_info) + 8 * 4];
    struct ethtool_sset_info *info = (struct ethtool_sset_info *)info_buf;
    memset(info_buf, 0, sizeof(info_buf));
    info->cmd = ETHTOOL_GSSET_INFO;
    info->sset_mask = (1ull << ETH_SS_FEATURES) | (1ull << ETH_SS_STATS);
    CHECK(ethtool(fd, dev, info) == 0);
    CHECK(info->sset_mask == (1ull << ETH_SS_FEATURES));
    CHECK(info->data[0] == 44);
    gs->string_set = ETH_SS_STATS;
    CHECK(ethtool(fd, dev, gs) == -EOPNOTSUPP);
    sys_close(fd);
    return 0;
}

int check_permanent_address(const char *dev)
{
    int fd = inet_socket();
    CHECK(fd >= 0);
    alignas(4) unsigned char buf[sizeof(struct ethtool_perm_addr) + 32];
    struct ethtool_perm_addr *pa = (struct ethtool_perm_addr *)buf;
    memset(buf, 0x77, sizeof(buf));
    pa->cmd = ETHTOOL_GPERMADDR;
    pa->size = 5;
    CHECK(ethtool(fd, dev, pa) == -ETOOSMALL);
    CHECK(pa->size == 5);
    pa->size = 32;
    CHECK(ethtool(fd, dev, pa) == 0);
    CHECK(pa->size == 6); // Ethernet-sized; zero where no address came with the device
    for (int i = 0; i < 6; i++)
        CHECK(pa->data[i] == 0);
    CHECK(pa->data[6] == 0x77);
    sys_close(fd);
    return 0;
}

int drop_to_user() { return (int)sys(__NR_setresuid, 1000, 1000, 1000); }

// An ordinary user reads what anybody may and gets EPERM for the rest,
// whether or not the driver could answer.
int check_unprivileged_user(const char *dev)
{
    int fd = inet_socket();
    CHECK(fd >= 0);
    long pid = sys_fork();
    if (pid == 0) {
        if (drop_to_user())
            sys_exit(2);
        alignas(4) unsigned char regs[sizeof(struct ethtool_regs) + 64] = {};
        ((struct ethtool_regs *)regs)->cmd = ETHTOOL_GREGS;
        if (ethtool(fd, dev, regs) != -EPERM)
            sys_exit(3);
        struct ethtool_wolinfo wol = {ETHTOOL_GWOL};
        if (ethtool(fd, dev, &wol) != -EPERM)
            sys_exit(4);
        struct ethtool_value v = {ETHTOOL_SSG, 0};
        if (ethtool(fd, dev, &v) != -EPERM)
            sys_exit(5);
        unsigned int none[4] = {ETHTOOL_GRXNTUPLE};
        if (ethtool(fd, dev, none) != -EPERM)
            sys_exit(6);
        // Reads open to anybody (the link only where the driver tells it).
        v = {ETHTOOL_GLINK, 7};
        if (ethtool(fd, dev, &v) == -EPERM)
            sys_exit(7);
        alignas(4) unsigned char feats[sizeof(struct ethtool_gfeatures) + 2 * 16] = {};
        ((struct ethtool_gfeatures *)feats)->cmd = ETHTOOL_GFEATURES;
        ((struct ethtool_gfeatures *)feats)->size = 2;
        if (ethtool(fd, dev, feats) != 0)
            sys_exit(8);
        sys_exit(0);
    }
    CHECK(exited_with(reap(pid), 0));
    // As root the same register request reaches the driver, which has none.
    alignas(4) unsigned char regs[sizeof(struct ethtool_regs) + 64] = {};
    ((struct ethtool_regs *)regs)->cmd = ETHTOOL_GREGS;
    CHECK(ethtool(fd, dev, regs) == -EOPNOTSUPP);
    sys_close(fd);
    return 0;
}

// Records that cannot be read, or whose variable part runs into an
// unmapped page: EFAULT, and the program goes on.
int check_unmapped_records(const char *dev)
{
    int fd = inet_socket();
    CHECK(fd >= 0);
    unsigned char *two = (unsigned char *)sys_mmap(nullptr, 2 * PAGE, PROT_READ | PROT_WRITE,
                                                   MAP_PRIVATE | MAP_ANONYMOUS);
    CHECK((unsigned long)two < 0xfffff000ul);
    CHECK(sys_munmap(two + PAGE, PAGE) == 0);
    unsigned char *hole = two + PAGE;

    CHECK(ethtool(fd, dev, hole) == -EFAULT);
    CHECK(ethtool(fd, dev, nullptr) == -EFAULT);
    // The strings' header fits before the hole, the strings do not.
    struct ethtool_gstrings *gs = (struct ethtool_gstrings *)(hole - sizeof(struct ethtool_gstrings));
    gs->cmd = ETHTOOL_GSTRINGS;
    gs->string_set = ETH_SS_FEATURES;
    CHECK(ethtool(fd, dev, gs) == -EFAULT);
    CHECK(gs->len == 44);
    // Likewise the features' blocks and the permanent address.
    struct ethtool_gfeatures *gf = (struct ethtool_gfeatures *)(hole - sizeof(struct ethtool_gfeatures));
    gf->cmd = ETHTOOL_GFEATURES;
    gf->size = 2;
    CHECK(ethtool(fd, dev, gf) == -EFAULT);
    struct ethtool_perm_addr *pa = (struct ethtool_perm_addr *)(hole - sizeof(struct ethtool_perm_addr));
    pa->cmd = ETHTOOL_GPERMADDR;
    pa->size = 6;
    CHECK(ethtool(fd, dev, pa) == -EFAULT);
    // A record too short for its fixed part.
    struct ethtool_value *v = (struct ethtool_value *)(hole - 4);
    v->cmd = ETHTOOL_SFEATURES;
    CHECK(ethtool(fd, dev, v) == -EFAULT);
    // The request record itself.
    CHECK(ioctl(fd, SIOCETHTOOL, hole - 8) == -EFAULT);
    CHECK(sys_munmap(two, PAGE) == 0);
    sys_close(fd);
    return 0;
}

int feature_strings() { return check_feature_strings("lo"); }
int permanent_address_size() { return check_permanent_address("lo"); }
int unprivileged_user() { return check_unprivileged_user("lo"); }
int unmapped_records() { return check_unmapped_records("lo"); }

const char moddir[] = "/lib/modules/3.16.0-9-vesk-686-pae/";

long load_dummy(const char *args)
{
    char path[128];
    size_t n = strlen(moddir);
    memcpy(path, moddir, n);
    memcpy(path + n, "dummy.ko", 9);
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = sys(__NR_finit_module, fd, L(args), 0);
    sys_close((int)fd);
    return r;
}

// The same rows on a device of the dummy module, loaded for the case:
// nothing of its driver stands between the caller and the core's answers.
int rows_on_dummy0()
{
    CHECK(load_dummy("numdummies=1") == 0);
    CHECK(check_feature_strings("dummy0") == 0);
    CHECK(check_permanent_address("dummy0") == 0);
    CHECK(check_unprivileged_user("dummy0") == 0);
    CHECK(check_unmapped_records("dummy0") == 0);
    int fd = inet_socket();
    CHECK(fd >= 0);
    // Its features as it made them; its hardware bits (TSO among them)
    // are not the caller's to change.
    alignas(4) unsigned char feats[sizeof(struct ethtool_gfeatures) + 2 * 16] = {};
    struct ethtool_gfeatures *gf = (struct ethtool_gfeatures *)feats;
    gf->cmd = ETHTOOL_GFEATURES;
    gf->size = 2;
    CHECK(ethtool(fd, "dummy0", gf) == 0);
    CHECK((gf->features[0].active & 0x11069) == 0x11069);
    CHECK(!(gf->features[0].available & (1u << 16)));
    struct ethtool_value v = {ETHTOOL_STSO, 0};
    CHECK(ethtool(fd, "dummy0", &v) == -EOPNOTSUPP);
    struct ethtool_drvinfo info = {ETHTOOL_GDRVINFO};
    CHECK(ethtool(fd, "dummy0", &info) == -EOPNOTSUPP);
    CHECK(sys(__NR_delete_module, L("dummy"), O_NONBLOCK) == 0);
    v = {ETHTOOL_GLINK, 0};
    CHECK(ethtool(fd, "dummy0", &v) == -ENODEV);
    sys_close(fd);
    return 0;
}

int answers_on_lo()
{
    int fd = inet_socket();
    CHECK(fd >= 0);
    // No device of that name; commands that name nothing.
    struct ethtool_value v = {ETHTOOL_GLINK, 7};
    CHECK(ethtool(fd, "nosuch0", &v) == -ENODEV);
    const unsigned int none[] = {0x00, 0x0d, ETHTOOL_SRXNTUPLE, ETHTOOL_GRXNTUPLE, 0x48, 0x1000};
    for (unsigned int c : none) {
        unsigned int rec[8] = {c};
        CHECK(ethtool(fd, "lo", rec) == -EOPNOTSUPP);
    }
    // Loopback's own answers: no driver information or link settings,
    // software time stamps, the features it was made with.
    struct ethtool_drvinfo info = {ETHTOOL_GDRVINFO};
    CHECK(ethtool(fd, "lo", &info) == -EOPNOTSUPP);
    struct ethtool_cmd cmd = {ETHTOOL_GSET};
    CHECK(ethtool(fd, "lo", &cmd) == -EOPNOTSUPP);
    struct ethtool_ts_info ts = {ETHTOOL_GET_TS_INFO};
    CHECK(ethtool(fd, "lo", &ts) == 0);
    CHECK(ts.so_timestamping == 0x18);
    CHECK(ts.phc_index == -1);
    v = {ETHTOOL_GTXCSUM, 0};
    CHECK(ethtool(fd, "lo", &v) == 0);
    CHECK(v.data == 1);
    v = {ETHTOOL_GFLAGS, 0xffff};
    CHECK(ethtool(fd, "lo", &v) == 0);
    CHECK(v.data == 0);
    alignas(4) unsigned char feats[sizeof(struct ethtool_gfeatures) + 2 * 16] = {};
    struct ethtool_gfeatures *gf = (struct ethtool_gfeatures *)feats;
    gf->cmd = ETHTOOL_GFEATURES;
    gf->size = 2;
    CHECK(ethtool(fd, "lo", gf) == 0);
    CHECK(gf->features[0].never_changed == 0x3400);
    CHECK(gf->features[1].active & (1u << (36 - 32))); // loopback
    // Setting a bit loopback's hardware cannot change: "unsupported".
    alignas(4) unsigned char sf_buf[sizeof(struct ethtool_sfeatures) + 2 * 8] = {};
    struct ethtool_sfeatures *sf = (struct ethtool_sfeatures *)sf_buf;
    sf->cmd = ETHTOOL_SFEATURES;
    sf->size = 2;
    sf->features[1].valid = 1u << (34 - 32); // rx-checksum
    CHECK(ethtool(fd, "lo", sf) == ETHTOOL_F_UNSUPPORTED);
    sf->size = 1;
    CHECK(ethtool(fd, "lo", sf) == -EINVAL);
    sys_close(fd);
    return 0;
}

char text[4096];

// No device here has wireless extensions: the file has its header only,
// and the ioctls find no handler.
int wireless_extensions_without_a_driver()
{
    CHECK(proc_ready());
    CHECK(read_file("/proc/net/wireless", text, sizeof(text)) > 0);
    const char *header = "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
                         " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n";
    CHECK(streq(text, header));

    int fd = inet_socket();
    CHECK(fd >= 0);
    struct iwreq r;
    memset(&r, 0, sizeof(r));
    memcpy(r.ifr_ifrn.ifrn_name, "lo", 3);
    CHECK(ioctl(fd, SIOCGIWNAME, &r) == -EOPNOTSUPP);
    CHECK(ioctl(fd, SIOCGIWSTATS, &r) == -EFAULT); // no buffer
    char stats[32];
    r.u.data.pointer = stats;
    r.u.data.length = sizeof(stats);
    CHECK(ioctl(fd, SIOCGIWSTATS, &r) == -EOPNOTSUPP);
    memcpy(r.ifr_ifrn.ifrn_name, "nosuch0", 8);
    CHECK(ioctl(fd, SIOCGIWNAME, &r) == -ENODEV);
    CHECK(ioctl(fd, SIOCGIWNAME, (void *)0xfffff000ul) == -EFAULT);

    long pid = sys_fork();
    if (pid == 0) {
        if (drop_to_user())
            sys_exit(2);
        struct iwreq u;
        memset(&u, 0, sizeof(u));
        memcpy(u.ifr_ifrn.ifrn_name, "lo", 3);
        if (ioctl(fd, SIOCGIWENCODE, &u) != -EPERM || ioctl(fd, SIOCSIWESSID, &u) != -EPERM)
            sys_exit(3);
        sys_exit(ioctl(fd, SIOCGIWNAME, &u) == -EOPNOTSUPP ? 0 : 4);
    }
    CHECK(exited_with(reap(pid), 0));
    sys_close(fd);
    return 0;
}

} // namespace

CASES({"feature_strings", feature_strings}, {"permanent_address_size", permanent_address_size},
      {"unprivileged_user", unprivileged_user}, {"unmapped_records", unmapped_records},
      {"answers_on_lo", answers_on_lo}, {"rows_on_dummy0", rows_on_dummy0}, {"wireless_extensions_without_a_driver", wireless_extensions_without_a_driver})
