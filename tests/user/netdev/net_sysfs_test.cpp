// /sys/class/net as a program sees it: the device attributes of lo (and of
// the other devices the image has), their writes and the rules about who
// may write, the statistics directory, and the receive and transmit queue
// objects.  On two CPUs, lo's receive steering map moves the receive work
// to the CPU it names, as /proc/net/softnet_stat counts it.  The program
// runs alone as the first process, as root; sysfs is mounted on /tmp/sys.
// Every case leaves lo as it found it (down, its defaults).  The dummy
// module gives a device whose driver changes carrier; it is loaded and
// removed by the case that uses it.
#include <uapi/tovix/capability.h>
#include <uapi/tovix/fcntl.h>

#include "runtime/ulib.h"
#include "packet/packet_client.h"

using namespace packet_client;

namespace {

constexpr const char *LO_DIR = "/tmp/sys/class/net/lo/";

char path_buf[256];

const char *at(const char *dir, const char *name)
{
    size_t d = strlen(dir), n = strlen(name);
    memcpy(path_buf, dir, d);
    memcpy(path_buf + d, name, n + 1);
    return path_buf;
}
const char *lo(const char *name) { return at(LO_DIR, name); }

char text[4096];

const char *find(const char *hay, const char *needle)
{
    size_t n = strlen(needle);
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            return hay;
    return nullptr;
}

// One read of an attribute: its length (text holds it) or the read's or
// the open's error.
long read_attr(const char *path)
{
    text[0] = '\0';
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = sys_read((int)fd, text, sizeof(text) - 1);
    sys_close((int)fd);
    if (n >= 0)
        text[n] = '\0';
    return n;
}

bool reads(const char *path, const char *want) { return read_attr(path) >= 0 && streq(text, want); }

long write_attr(const char *path, const char *value) { return write_text_file(path, value); }

bool writes(const char *path, const char *value) { return write_attr(path, value) == (long)strlen(value); }

// sysfs mounted and lo as the boot left it (down, its own MTU), whatever
// a failed case before left behind.
bool fresh()
{
    return sysfs_ready() && set_lo_flag(false) == 0 && set_lo_mtu(65536) == 0;
}

// ---- Reading lo's attributes.

int lo_attributes_read_back()
{
    CHECK(fresh());
    static const struct {
        const char *name;
        const char *want;
    } rows[] = {
        {"type", "772\n"},        {"ifindex", "1\n"},         {"iflink", "1\n"},
        {"dev_id", "0x0\n"},      {"dev_port", "0\n"},        {"addr_assign_type", "0\n"},
        {"addr_len", "6\n"},      {"link_mode", "0\n"},       {"netdev_group", "0\n"},
        {"address", "00:00:00:00:00:00\n"},                    {"broadcast", "00:00:00:00:00:00\n"},
        {"mtu", "65536\n"},       {"flags", "0x8\n"},         {"tx_queue_len", "0\n"},
        {"operstate", "down\n"},  {"ifalias", ""},
        {"statistics/collisions", "0\n"},                      {"queues/tx-0/tx_timeout", "0"},
        {"queues/rx-0/rps_cpus", "00\n"},                      {"queues/rx-0/rps_flow_cnt", "0\n"},
        {"queues/tx-0/xps_cpus", "00\n"},                      {"queues/tx-0/byte_queue_limits/inflight", "0\n"},
        {"queues/tx-0/byte_queue_limits/limit_max", "1879048192\n"},
        {"queues/tx-0/byte_queue_limits/hold_time", "1000\n"},
    };
    for (const auto &row : rows) {
        if (!reads(lo(row.name), row.want)) {
            sys_write(1, row.name, strlen(row.name));
            sys_write(1, ": ", 2);
            sys_write(1, text, strlen(text));
            sys_write(1, "\n", 1);
            CHECK(!"attribute differs");
        }
    }
    // A device that is down has no carrier or dormant state, and lo's
    // driver gives no link settings, down or up; lo has no port id.
    static const struct {
        const char *name;
        long err;
    } errors[] = {
        {"carrier", -EINVAL}, {"dormant", -EINVAL}, {"speed", -EINVAL}, {"duplex", -EINVAL},
        {"phys_port_id", -EOPNOTSUPP}, {"queues/rx-1/rps_cpus", -ENOENT}, {"queues/tx-1/xps_cpus", -ENOENT},
    };
    for (const auto &row : errors)
        CHECK(read_attr(lo(row.name)) == row.err);
    CHECK(read_attr(lo("carrier_changes")) > 0);

    CHECK(read_attr(lo("uevent")) > 0);
    CHECK(find(text, "INTERFACE=lo\n") && find(text, "IFINDEX=1\n"));
    return 0;
}

// Every counter of the statistics directory, and lo's own moving with a
// frame it carried.
int statistics_count_lo_traffic()
{
    CHECK(fresh());
    static const char *const counters[] = {
        "rx_packets",       "tx_packets",        "rx_bytes",          "tx_bytes",          "rx_errors",
        "tx_errors",        "rx_dropped",        "tx_dropped",        "multicast",         "collisions",
        "rx_length_errors", "rx_over_errors",    "rx_crc_errors",     "rx_frame_errors",   "rx_fifo_errors",
        "rx_missed_errors", "tx_aborted_errors", "tx_carrier_errors", "tx_fifo_errors",    "tx_heartbeat_errors",
        "tx_window_errors", "rx_compressed",     "tx_compressed",
    };
    char name[64];
    for (const char *c : counters) {
        memcpy(name, "statistics/", 11);
        memcpy(name + 11, c, strlen(c) + 1);
        CHECK(read_attr(lo(name)) >= 2 && text[0] >= '0' && text[0] <= '9');
        CHECK(text[strlen(text) - 1] == '\n');
        CHECK(write_attr(lo(name), "0") == -EACCES);
    }

    long tx0 = read_number_file(lo("statistics/tx_packets"));
    long rx0 = read_number_file(lo("statistics/rx_packets"));
    long txb0 = read_number_file(lo("statistics/tx_bytes"));
    CHECK(set_lo_flag(true) == 0);
    int fd = psock(SOCK_RAW, 0);
    CHECK(fd >= 0);
    unsigned char buf[128];
    size_t n = frame(buf, ZERO_MAC, P_EX, 86);
    CHECK(psend_to(fd, buf, n, LO, P_EX) == (long)n);
    // lo counts on its way out and in, in the same call, and counts what
    // follows the link header.
    CHECK(read_number_file(lo("statistics/tx_packets")) == tx0 + 1);
    CHECK(read_number_file(lo("statistics/rx_packets")) == rx0 + 1);
    CHECK(read_number_file(lo("statistics/tx_bytes")) == txb0 + (long)n - 14);
    sys_close(fd);
    CHECK(set_lo_flag(false) == 0);
    return 0;
}

// ---- Writes.

// The numeric attributes take any base and a trailing newline; a value
// the parser refuses is -EINVAL.
int numeric_writes_parse_and_apply()
{
    CHECK(fresh());
    CHECK(writes(lo("mtu"), "0x10"));
    CHECK(reads(lo("mtu"), "16\n"));
    CHECK(writes(lo("mtu"), "1500\n"));
    CHECK(reads(lo("mtu"), "1500\n"));
    CHECK(writes(lo("mtu"), "010"));
    CHECK(reads(lo("mtu"), "8\n"));
    // The parser's own errors come back as they are.  (An empty write
    // never reaches the attribute.)
    static const struct {
        const char *value;
        long err;
    } bad[] = {
        {"abc", -EINVAL}, {"12x", -EINVAL}, {"-1", -EINVAL}, {"1 2", -EINVAL}, {"0x", -EINVAL},
        {"1\n\n", -EINVAL}, {"99999999999999999999", -ERANGE},
    };
    for (const auto &row : bad) {
        CHECK(write_attr(lo("mtu"), row.value) == row.err);
        CHECK(write_attr(lo("tx_queue_len"), row.value) == row.err);
        CHECK(write_attr(lo("netdev_group"), row.value) == row.err);
    }
    // A number the parser takes but the setter refuses.
    CHECK(write_attr(lo("mtu"), "0x80000000") == -EINVAL);
    CHECK(reads(lo("mtu"), "8\n"));
    CHECK(writes(lo("mtu"), "65536"));

    CHECK(writes(lo("tx_queue_len"), "500\n"));
    CHECK(reads(lo("tx_queue_len"), "500\n"));
    CHECK(writes(lo("tx_queue_len"), "0"));
    CHECK(writes(lo("netdev_group"), "7"));
    CHECK(reads(lo("netdev_group"), "7\n"));
    CHECK(writes(lo("netdev_group"), "0"));
    // Read-only attributes have no write at all.
    CHECK(write_attr(lo("ifindex"), "2") == -EACCES);
    CHECK(write_attr(lo("operstate"), "up") == -EACCES);
    return 0;
}

// `flags` brings lo up and down; up, it has carrier, is not dormant, and
// still gives no link settings; its driver cannot change carrier.
int flags_write_brings_lo_up()
{
    CHECK(fresh());
    CHECK(write_attr(lo("carrier"), "1") == -EINVAL); // down
    CHECK(writes(lo("flags"), "0x9\n"));
    CHECK(reads(lo("flags"), "0x9\n"));
    CHECK(reads(lo("carrier"), "1\n"));
    CHECK(reads(lo("dormant"), "0\n"));
    CHECK(read_attr(lo("operstate")) > 0);
    CHECK(streq(text, "unknown\n") || streq(text, "up\n"));
    CHECK(read_attr(lo("speed")) == -EINVAL);
    CHECK(write_attr(lo("carrier"), "0") == -EOPNOTSUPP);
    CHECK(writes(lo("flags"), "8"));
    CHECK(reads(lo("flags"), "0x8\n"));
    CHECK(reads(lo("operstate"), "down\n"));
    CHECK(read_attr(lo("carrier")) == -EINVAL);
    return 0;
}

int ifalias_sets_and_clears()
{
    CHECK(fresh());
    CHECK(writes(lo("ifalias"), "loopback one\n"));
    CHECK(reads(lo("ifalias"), "loopback one\n"));
    CHECK(writes(lo("ifalias"), "no newline"));
    CHECK(reads(lo("ifalias"), "no newline\n"));
    static char longest[258];
    memset(longest, 'a', 256);
    longest[256] = '\0';
    CHECK(write_attr(lo("ifalias"), longest) == -EINVAL); // 256 bytes
    CHECK(reads(lo("ifalias"), "no newline\n"));
    longest[256] = '\n';                                  // 256 + the newline dropped
    longest[257] = '\0';
    CHECK(write_attr(lo("ifalias"), longest) == -EINVAL);
    longest[255] = '\n';                                  // 255 + newline
    longest[256] = '\0';
    CHECK(writes(lo("ifalias"), longest));
    CHECK(read_attr(lo("ifalias")) == 256);
    CHECK(writes(lo("ifalias"), "\n"));
    CHECK(read_attr(lo("ifalias")) == 0);
    return 0;
}

// Root without CAP_NET_ADMIN may open the files (the mode lets the owner
// write) but not change what the administration capability guards; the
// byte queue limits are guarded by their mode alone.
int writes_need_net_admin_but_bql_only_the_mode()
{
    CHECK(fresh());
    int status = in_child([](void *) -> int {
        __user_cap_header_struct hdr = {_TOVIX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        data[0].effective = data[0].permitted = ~(1u << 12); // all but CAP_NET_ADMIN
        data[1].effective = data[1].permitted = ~0u;
        CHECK(sys(__NR_capset, L(&hdr), L(data)) == 0);
        static const char *const guarded[] = {
            "mtu", "flags", "tx_queue_len", "netdev_group", "carrier", "ifalias",
            "queues/rx-0/rps_cpus", "queues/rx-0/rps_flow_cnt", "queues/tx-0/xps_cpus",
        };
        for (const char *name : guarded)
            CHECK(write_attr(lo(name), "1") == -EPERM);
        CHECK(writes(lo("queues/tx-0/byte_queue_limits/limit_min"), "3"));
        CHECK(writes(lo("queues/tx-0/byte_queue_limits/limit_min"), "0"));
        return 0;
    });
    CHECK(exited_with(status, 0));
    CHECK(reads(lo("mtu"), "65536\n"));
    CHECK(reads(lo("flags"), "0x8\n"));
    return 0;
}

// ---- Queue objects.

int rx_queue_steering_settings()
{
    CHECK(fresh());
    const char *flows = "/tmp/sys/class/net/lo/queues/rx-0/rps_flow_cnt";
    static const struct {
        const char *write;
        long result; // 0: the written length
        const char *reads;
    } cnt_rows[] = {
        {"5", 0, "8\n"},          {"0", 0, "0\n"},      {"1", 0, "1\n"},       {"0x100\n", 0, "256\n"},
        {"257", 0, "512\n"},      {"abc", -EINVAL, "512\n"},                  {"0x20000000", -EINVAL, "512\n"},
        {"0x10000001", -EINVAL, "512\n"}, // 2^29 entries: the size would overflow
        {"0", 0, "0\n"},
    };
    for (const auto &row : cnt_rows) {
        long r = write_attr(flows, row.write);
        CHECK(r == (row.result ? row.result : (long)strlen(row.write)));
        CHECK(reads(flows, row.reads));
    }

    const char *cpus = "/tmp/sys/class/net/lo/queues/rx-0/rps_cpus";
    CHECK(writes(cpus, "1\n"));
    CHECK(reads(cpus, "01\n"));
    // CPU 7 is not online in these runs: a mask of offline CPUs only is no
    // map at all.
    CHECK(writes(cpus, "80"));
    CHECK(reads(cpus, "00\n"));
    CHECK(writes(cpus, "81"));
    CHECK(reads(cpus, "01\n"));
    CHECK(write_attr(cpus, "zz") == -EINVAL);
    CHECK(write_attr(cpus, "100") == -EOVERFLOW); // wider than 8 CPUs
    CHECK(reads(cpus, "01\n"));
    CHECK(writes(cpus, "0"));
    CHECK(reads(cpus, "00\n"));
    return 0;
}

int tx_queue_steering_and_byte_limits()
{
    CHECK(fresh());
    const char *xps = "/tmp/sys/class/net/lo/queues/tx-0/xps_cpus";
    CHECK(writes(xps, "1"));
    CHECK(reads(xps, "01\n"));
    CHECK(write_attr(xps, "q") == -EINVAL);
    CHECK(writes(xps, "0\n"));
    CHECK(reads(xps, "00\n"));

    const char *bql = "/tmp/sys/class/net/lo/queues/tx-0/byte_queue_limits/";
    static const struct {
        const char *file;
        const char *write;
        long result;
        const char *reads;
    } rows[] = {
        {"limit_max", "12345", 0, "12345\n"},
        {"limit_max", "max", 0, "1879048192\n"},
        {"limit_min", "max\n", 0, "1879048192\n"},
        {"limit_min", "1879048193", -EINVAL, "1879048192\n"},
        {"limit_min", "maxi", -EINVAL, "1879048192\n"},
        {"limit_min", "0x10", -EINVAL, "1879048192\n"}, // decimal only
        {"limit_min", "0", 0, "0\n"},
        {"limit", "1879048192", 0, "1879048192\n"},
        {"limit", "0", 0, "0\n"},
        {"hold_time", "200", 0, "200\n"},
        {"hold_time", "1000\n", 0, "1000\n"},
        {"inflight", "1", -EACCES, "0\n"},
    };
    char name[128];
    for (const auto &row : rows) {
        size_t d = strlen(bql), f = strlen(row.file);
        memcpy(name, bql, d);
        memcpy(name + d, row.file, f + 1);
        CHECK(write_attr(name, row.write) == (row.result ? row.result : (long)strlen(row.write)));
        CHECK(reads(name, row.reads));
    }
    return 0;
}

// ---- Receive steering, as the receive counters see it.

// The first field of CPU `cpu`'s line of softnet_stat: frames processed.
long processed_on(int cpu)
{
    static char stat[1024];
    if (read_file("/proc/net/softnet_stat", stat, sizeof stat) <= 0)
        return -1;
    const char *p = stat;
    for (int i = 0; i < cpu; i++) {
        p = find(p, "\n");
        if (!p)
            return -1;
        p++;
    }
    long v = 0;
    for (int i = 0; i < 8; i++) {
        char c = p[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// Sends `count` frames over lo from CPU 0 and waits until `cpu` has
// processed at least that many more; the other CPU's count comes back in
// *other_delta.
bool frames_processed_on(int fd, int cpu, int count, long *other_delta)
{
    long before = processed_on(cpu), other_before = processed_on(1 - cpu);
    unsigned char buf[64];
    size_t n = frame(buf, ZERO_MAC, P_EX, 46);
    for (int i = 0; i < count; i++)
        if (psend_to(fd, buf, n, LO, P_EX) != (long)n)
            return false;
    // The receive side runs in the target CPU's soft interrupt: wait for
    // it, not for a fixed time.
    for (int tries = 0; tries < 500; tries++) {
        if (processed_on(cpu) - before >= count) {
            *other_delta = processed_on(1 - cpu) - other_before;
            return true;
        }
        sleep_ms(10);
    }
    return false;
}

int rps_cpus_moves_receive_to_cpu1()
{
    CHECK(fresh());
    if (processed_on(1) < 0)
        return 0; // one CPU: nothing to steer to
    u32 cpu0 = 1;
    CHECK(sys(__NR_sched_setaffinity, 0, 4, L(&cpu0)) == 0);
    CHECK(set_lo_flag(true) == 0);
    int fd = psock(SOCK_RAW, 0);
    CHECK(fd >= 0);
    const char *cpus = "/tmp/sys/class/net/lo/queues/rx-0/rps_cpus";
    long other;

    // Without a map the sender's CPU receives.
    CHECK(frames_processed_on(fd, 0, 50, &other));
    CHECK(writes(cpus, "2"));
    CHECK(frames_processed_on(fd, 1, 50, &other));
    CHECK(other < 50); // CPU 0 did not take them as well
    CHECK(writes(cpus, "0"));
    CHECK(frames_processed_on(fd, 0, 50, &other));
    CHECK(other < 50);

    sys_close(fd);
    CHECK(set_lo_flag(false) == 0);
    return 0;
}


// ---- A driver's device: dummy0.

constexpr const char *DUMMY_DIR = "/tmp/sys/class/net/dummy0/";
const char *dummy(const char *name) { return at(DUMMY_DIR, name); }

long load_dummy()
{
    long fd = sys_open("/lib/modules/3.16.0-9-vesk-686-pae/dummy.ko", O_RDONLY);
    if (fd < 0)
        return fd;
    long r = sys(__NR_finit_module, fd, L("numdummies=1"), 0);
    sys_close((int)fd);
    return r;
}

// Waits for link watch, which applies carrier changes to the operational
// state from its work item.
bool operstate_becomes(const char *want)
{
    for (int i = 0; i < 500; i++) {
        if (reads(dummy("operstate"), want))
            return true;
        sleep_ms(10);
    }
    return false;
}

int dummy0_attributes_and_carrier()
{
    CHECK(fresh());
    CHECK(load_dummy() == 0);
    static const struct {
        const char *name;
        const char *want;
    } rows[] = {
        {"type", "1\n"},           {"addr_len", "6\n"},    {"addr_assign_type", "1\n"}, // a random address
        {"broadcast", "ff:ff:ff:ff:ff:ff\n"}, {"operstate", "down\n"}, {"tx_queue_len", "0\n"},
        {"mtu", "1500\n"},         {"ifalias", ""},
    };
    for (const auto &row : rows)
        CHECK(reads(dummy(row.name), row.want));
    // The address is the device's own: six bytes, not all zero, locally
    // administered.
    CHECK(read_attr(dummy("address")) == 18);
    CHECK(!streq(text, "00:00:00:00:00:00\n"));
    CHECK(text[1] == '2' || text[1] == '6' || text[1] == 'a' || text[1] == 'e');
    CHECK(read_attr(dummy("carrier")) == -EINVAL);
    CHECK(write_attr(dummy("carrier"), "1") == -EINVAL);

    // Up through its flags, then carrier off and on through the driver.
    CHECK(read_attr(dummy("flags")) > 0);
    unsigned long flags = 0;
    for (const char *p = text + 2; *p != '\n'; p++)
        flags = flags * 16 + (unsigned long)(*p <= '9' ? *p - '0' : *p - 'a' + 10);
    char up[16] = "0x";
    const char *hex = "0123456789abcdef";
    int n = 2;
    for (int shift = 28; shift >= 0; shift -= 4)
        up[n++] = hex[((flags | 1) >> shift) & 15];
    up[n] = '\0';
    CHECK(writes(dummy("flags"), up));
    CHECK(reads(dummy("carrier"), "1\n"));
    long changes = read_number_file(dummy("carrier_changes"));
    CHECK(writes(dummy("carrier"), "0\n"));
    CHECK(reads(dummy("carrier"), "0\n"));
    CHECK(operstate_becomes("down\n"));
    CHECK(writes(dummy("carrier"), "1"));
    CHECK(reads(dummy("carrier"), "1\n"));
    CHECK(operstate_becomes("up\n"));
    CHECK(read_number_file(dummy("carrier_changes")) == changes + 2);

    // What it is sent it counts and drops.
    long tx = read_number_file(dummy("statistics/tx_packets"));
    int fd = psock(SOCK_RAW, 0);
    CHECK(fd >= 0);
    unsigned char buf[64];
    size_t len = frame(buf, BCAST_MAC, P_EX, 46);
    CHECK(read_attr("/tmp/sys/class/net/dummy0/ifindex") > 0);
    int ifindex = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; p++)
        ifindex = ifindex * 10 + (*p - '0');
    CHECK(psend_to(fd, buf, len, ifindex, P_EX, BCAST_MAC) == (long)len);
    sys_close(fd);
    CHECK(read_number_file(dummy("statistics/tx_packets")) == tx + 1);
    CHECK(reads(dummy("statistics/rx_packets"), "0\n"));

    // The device's directory goes with the module.
    CHECK(sys(__NR_delete_module, L("dummy"), O_NONBLOCK) == 0);
    CHECK(read_attr(dummy("mtu")) == -ENOENT);
    return 0;
}

} // namespace

CASES({"lo_attributes_read_back", lo_attributes_read_back},
      {"statistics_count_lo_traffic", statistics_count_lo_traffic},
      {"numeric_writes_parse_and_apply", numeric_writes_parse_and_apply},
      {"flags_write_brings_lo_up", flags_write_brings_lo_up}, {"ifalias_sets_and_clears", ifalias_sets_and_clears},
      {"writes_need_net_admin_but_bql_only_the_mode", writes_need_net_admin_but_bql_only_the_mode},
      {"rx_queue_steering_settings", rx_queue_steering_settings},
      {"tx_queue_steering_and_byte_limits", tx_queue_steering_and_byte_limits},
      {"rps_cpus_moves_receive_to_cpu1", rps_cpus_moves_receive_to_cpu1},
      {"dummy0_attributes_and_carrier", dummy0_attributes_and_carrier})
