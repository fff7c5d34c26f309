// The power capping class as user space sees it, on the two zones of the
// test module powercap_test: control type "tpcap", its zone "package"
// (tpcap:0, every reading and two constraints with every optional file)
// and the zone "core" under it (tpcap:0:0, a power reading and one bare
// constraint whose power-limit getter fails).  Cases: which files each
// device has, with their modes and texts (the long constraint name cut to
// 29 characters without its newline); writes taken and read back, and the
// refusals with their errors (EINVAL for text that does not parse and for
// an energy counter set to anything but 0, ENODATA where the driver has
// no value or refuses, ENOSYS for an enable the driver cannot change); the
// child zone in its parent's directory; and removal: unloading the module
// takes the whole tree away and leaves the class.  Runs alone as the
// first process, as root.
#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include "runtime/ulib.h"

namespace {

const char MODULE[] = "/lib/modules/3.16.0-9-vesk-686-pae/powercap_test.ko";
const char CLASS[] = "/tmp/sys/class/powercap";

long load_module()
{
    long fd = sys_open(MODULE, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = sys(__NR_finit_module, fd, L(""), 0);
    sys_close((int)fd);
    return r;
}

bool ready()
{
    if (!sysfs_ready())
        return false;
    long fd = sys_open("/tmp/sys/class/powercap/tpcap", O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
        sys_close((int)fd);
        return true;
    }
    return load_module() == 0;
}

char path_buf[256];

const char *at(const char *rel) { return join_into(path_buf, sizeof path_buf, CLASS, "/", rel); }

// One read: the length or the error.
long read_once(const char *path, char *buf, size_t size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = sys_read((int)fd, buf, size - 1);
    sys_close((int)fd);
    if (n >= 0)
        buf[n] = '\0';
    return n;
}

// The permission bits of a file, or the error of stat.
long mode_of(const char *path)
{
    struct stat64 st;
    long r = sys(__NR_stat64, L(path), L(&st));
    return r < 0 ? r : (long)(st.st_mode & 07777);
}

struct file_row {
    const char *file;
    long mode;
    const char *text; // null: not checked
};

constexpr file_row present[] = {
    {"tpcap/enabled", 0644, "1\n"},
    {"tpcap:0/enabled", 0644, "1\n"},
    {"tpcap:0/name", 0444, "package\n"},
    {"tpcap:0/energy_uj", 0644, "123456\n"},
    {"tpcap:0/max_energy_range_uj", 0444, "1000000000\n"},
    {"tpcap:0/power_uw", 0444, "5000000\n"},
    {"tpcap:0/max_power_range_uw", 0444, "10000000\n"},
    {"tpcap:0/constraint_0_power_limit_uw", 0644, "4000000\n"},
    {"tpcap:0/constraint_0_time_window_us", 0644, "1000000\n"},
    {"tpcap:0/constraint_0_name", 0444, "long_term\n"},
    {"tpcap:0/constraint_0_max_power_uw", 0444, "8000000\n"},
    {"tpcap:0/constraint_0_min_power_uw", 0444, "1000\n"},
    {"tpcap:0/constraint_0_max_time_window_us", 0444, "10000000\n"},
    {"tpcap:0/constraint_0_min_time_window_us", 0444, "100\n"},
    {"tpcap:0/constraint_1_power_limit_uw", 0644, "6000000\n"},
    {"tpcap:0/constraint_1_time_window_us", 0644, "2000\n"},
    // 29 characters of a longer name, and no room left for the newline.
    {"tpcap:0/constraint_1_name", 0444, "short_term_with_a_name_too_lo"},
    {"tpcap:0:0/enabled", 0644, "0\n"}, // its driver cannot tell
    {"tpcap:0:0/name", 0444, "core\n"},
    {"tpcap:0:0/power_uw", 0444, "2500000\n"},
    {"tpcap:0:0/constraint_0_power_limit_uw", 0644, nullptr},
    {"tpcap:0:0/constraint_0_time_window_us", 0644, "500\n"},
};

constexpr const char *absent[] = {
    "tpcap/name",
    "tpcap:1",
    "tpcap:0/constraint_2_power_limit_uw",
    "tpcap:0:0/energy_uj",
    "tpcap:0:0/max_energy_range_uj",
    "tpcap:0:0/max_power_range_uw",
    "tpcap:0:0/constraint_0_name",
    "tpcap:0:0/constraint_0_max_power_uw",
    "tpcap:0:0/constraint_0_min_time_window_us",
    "tpcap:0:0/constraint_1_power_limit_uw",
    "tpcap:0:1",
};

int zones_have_their_files()
{
    CHECK(ready());
    char buf[128];
    for (const file_row &row : present) {
        const char *p = at(row.file);
        if (mode_of(p) != row.mode)
            print(p);
        CHECK(mode_of(p) == row.mode);
        if (row.text) {
            long n = read_once(p, buf, sizeof buf);
            if (n < 0 || !streq(buf, row.text))
                print(p);
            CHECK(n == (long)strlen(row.text));
            CHECK(streq(buf, row.text));
        }
    }
    for (const char *rel : absent) {
        if (mode_of(at(rel)) != -ENOENT)
            print(at(rel));
        CHECK(mode_of(at(rel)) == -ENOENT);
    }
    // The child zone lives in its parent's directory.
    CHECK(mode_of("/tmp/sys/devices/virtual/powercap/tpcap/tpcap:0/tpcap:0:0/name") == 0444);
    CHECK(mode_of("/tmp/sys/devices/virtual/powercap/tpcap/tpcap:0/name") == 0444);
    return 0;
}

struct write_row {
    const char *file;
    const char *text;
    long want;          // the write's result: its length, or an error
    const char *after;  // what a read then gives; null: not checked
};

constexpr write_row writes[] = {
    {"tpcap:0/energy_uj", "5", -EINVAL, "123456\n"},
    {"tpcap:0/energy_uj", "zero", -EINVAL, "123456\n"},
    {"tpcap:0/energy_uj", "0", 1, "0\n"},
    {"tpcap:0/constraint_0_power_limit_uw", "3000000", 7, "3000000\n"},
    {"tpcap:0/constraint_0_power_limit_uw", "3000000\n", 8, "3000000\n"},
    {"tpcap:0/constraint_0_power_limit_uw", "-1", -EINVAL, "3000000\n"},
    {"tpcap:0/constraint_0_power_limit_uw", "lots", -EINVAL, "3000000\n"},
    // Above the constraint's maximum: the driver refuses.
    {"tpcap:0/constraint_0_power_limit_uw", "9000000", -ENODATA, "3000000\n"},
    {"tpcap:0/constraint_1_time_window_us", "2500", 4, "2500\n"},
    {"tpcap:0/constraint_1_power_limit_uw", "7000000", 7, "7000000\n"},
    {"tpcap:0/enabled", "0", 1, "0\n"},
    {"tpcap:0/enabled", "maybe", -EINVAL, "0\n"},
    {"tpcap:0/enabled", "y", 1, "1\n"},
    {"tpcap:0:0/enabled", "1", -ENOSYS, "0\n"},
    {"tpcap/enabled", "0", -ENOSYS, "1\n"},
    {"tpcap/enabled", "?", -EINVAL, "1\n"},
    // The core's setter works though its getter does not.
    {"tpcap:0:0/constraint_0_power_limit_uw", "1500", 4, nullptr},
    {"tpcap:0:0/constraint_0_time_window_us", "600", 3, "600\n"},
};

int writes_reach_the_driver()
{
    CHECK(ready());
    char buf[128];
    for (const write_row &row : writes) {
        const char *p = at(row.file);
        long r = write_text_file(p, row.text);
        if (r != row.want) {
            print(p);
            print_num("wrote", r);
        }
        CHECK(r == row.want);
        if (row.after) {
            CHECK(read_once(p, buf, sizeof buf) > 0);
            CHECK(streq(buf, row.after));
        }
    }
    // The core's limit has no value to show.
    CHECK(read_once(at("tpcap:0:0/constraint_0_power_limit_uw"), buf, sizeof buf) == -ENODATA);
    return 0;
}

int unloading_removes_the_tree()
{
    CHECK(ready());
    CHECK(mode_of(at("tpcap:0:0/name")) == 0444);
    // An open file of a zone does not keep the module's tree alive.
    long held = sys_open(at("tpcap:0/power_uw"), O_RDONLY);
    CHECK(held >= 0);
    CHECK(sys(__NR_delete_module, L("powercap_test"), 0) == 0);
    const char *gone[] = {"tpcap", "tpcap:0", "tpcap:0:0"};
    for (const char *rel : gone)
        CHECK(mode_of(at(rel)) == -ENOENT);
    CHECK(mode_of("/tmp/sys/devices/virtual/powercap/tpcap") == -ENOENT);
    // The class stays for the next driver.
    CHECK(mode_of(CLASS) >= 0);
    char buf[32];
    CHECK(sys_read((int)held, buf, sizeof buf) < 0);
    sys_close((int)held);
    // Loaded again, the same names come back.
    CHECK(load_module() == 0);
    CHECK(read_once(at("tpcap:0:0/name"), buf, sizeof buf) == 5);
    CHECK(streq(buf, "core\n"));
    CHECK(sys(__NR_delete_module, L("powercap_test"), 0) == 0);
    CHECK(mode_of(at("tpcap")) == -ENOENT);
    return 0;
}

} // namespace

CASES({"zones_have_their_files", zones_have_their_files}, {"writes_reach_the_driver", writes_reach_the_driver},
      {"unloading_removes_the_tree", unloading_removes_the_tree})
