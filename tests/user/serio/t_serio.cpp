// The serial I/O bus and the AT keyboard as user space sees them in sysfs,
// on QEMU's i8042: the ports' and the driver's identity files, bind_mode
// on a port and on the driver (a prefix of a word selects it; a trailing
// newline matches neither), drvctl on the keyboard port (unbind, bind by
// name, rescan, reconnect, unknown names), and the AT keyboard's mode
// files with their refusals.  Whether atkbd is bound shows in the port's
// directory: its mode files are there only while it is.  Runs alone as
// the first process, as root.
#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>

#include "runtime/ulib.h"

namespace {

const char KBD[] = "/tmp/sys/bus/serio/devices/serio0";
const char AUX[] = "/tmp/sys/bus/serio/devices/serio1";
const char ATKBD[] = "/tmp/sys/bus/serio/drivers/atkbd";

char path_buf[256];
const char *at(const char *dir, const char *rel) { return join_into(path_buf, sizeof path_buf, dir, "/", rel); }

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

// One write of exactly these bytes: its result, or the open's error.
long write_once(const char *path, const char *text)
{
    long fd = sys_open(path, O_WRONLY);
    if (fd < 0)
        return fd;
    long n = sys_write((int)fd, text, strlen(text));
    sys_close((int)fd);
    return n;
}

bool reads(const char *path, const char *text)
{
    char buf[256];
    return read_once(path, buf, sizeof buf) >= 0 && streq(buf, text);
}

bool atkbd_bound() { return reads(at(KBD, "set"), "2\n"); }

int ports_and_driver_name_themselves()
{
    CHECK(sysfs_ready());
    struct {
        const char *dir, *rel, *text;
    } rows[] = {
        {KBD, "description", "i8042 KBD port\n"},
        {KBD, "modalias", "serio:ty06pr00id00ex00\n"},  // translated keyboard port
        {KBD, "id/type", "06\n"},
        {KBD, "id/proto", "00\n"},
        {AUX, "description", "i8042 AUX port\n"},
        {AUX, "modalias", "serio:ty01pr00id00ex00\n"},
        {AUX, "bind_mode", "auto\n"},
        {ATKBD, "description", "AT and PS/2 keyboard driver\n"},
        {ATKBD, "bind_mode", "auto\n"},
    };
    for (auto &r : rows) {
        if (!reads(at(r.dir, r.rel), r.text)) {
            print(r.dir);
            print("/");
            print(r.rel);
            print(": unexpected text\n");
            CHECK(false);
        }
    }
    CHECK(atkbd_bound());
    return 0;
}

int bind_mode_takes_prefixes_and_refuses_newlines()
{
    CHECK(sysfs_ready());
    const char *files[] = {"/tmp/sys/bus/serio/devices/serio1/bind_mode", "/tmp/sys/bus/serio/drivers/atkbd/bind_mode"};
    struct {
        const char *written;
        long result;
        const char *after;
    } rows[] = {
        {"manual", 6, "manual\n"}, {"auto", 4, "auto\n"},    {"man", 3, "manual\n"},
        {"au", 2, "auto\n"},       {"m", 1, "manual\n"},     {"manual\n", -EINVAL, "manual\n"},
        {"auto\n", -EINVAL, "manual\n"}, {"none", -EINVAL, "manual\n"}, {"automatic", -EINVAL, "manual\n"},
        {"auto", 4, "auto\n"},
    };
    for (const char *file : files) {
        for (auto &r : rows) {
            CHECK(write_once(file, r.written) == r.result);
            CHECK(reads(file, r.after));
        }
    }
    return 0;
}

int drvctl_unbinds_binds_and_refuses_unknown_names()
{
    CHECK(sysfs_ready());
    const char *drvctl = "/tmp/sys/bus/serio/devices/serio0/drvctl";
    struct {
        const char *written;
        long result;
        bool bound_after;
    } rows[] = {
        {"none\n", -EINVAL, true},  // looked up as a driver name
        {"none", 4, false},
        {"atkbd\n", -EINVAL, false},
        {"atkbd", 5, true},
        {"no-such-driver", -EINVAL, true},  // the binding stays as it was
        {"rescan", 6, true},
        {"reconnect", 9, true},
        {"none", 4, false},
        {"reconnect", 9, true},  // a port without a driver is probed again
    };
    for (auto &r : rows) {
        CHECK(write_once(drvctl, r.written) == r.result);
        CHECK(atkbd_bound() == r.bound_after);
    }
    // The AT keyboard driver matches the auxiliary port's type, but the
    // mouse there gives no keyboard id: its connect fails, the port stays
    // unbound.
    CHECK(write_once(at(AUX, "drvctl"), "atkbd") == -ENODEV);
    char buf[8];
    CHECK(read_once(at(AUX, "set"), buf, sizeof buf) == -ENOENT);
    // A port in manual mode stays unbound through a rescan; back in
    // automatic mode the rescan binds it.
    CHECK(write_once(at(KBD, "bind_mode"), "manual") == 6);
    CHECK(write_once(drvctl, "none") == 4);
    CHECK(write_once(drvctl, "rescan") == 6);
    CHECK(!atkbd_bound());
    CHECK(write_once(at(KBD, "bind_mode"), "auto") == 4);
    CHECK(write_once(drvctl, "rescan") == 6);
    CHECK(atkbd_bound());
    return 0;
}

int atkbd_modes_refuse_bad_values()
{
    CHECK(sysfs_ready());
    CHECK(atkbd_bound());
    struct {
        const char *rel, *written;
        long result;
        const char *after;
    } rows[] = {
        {"set", "4", -EINVAL, "2\n"},
        {"set", "1", -EINVAL, "2\n"},
        {"set", "abc", -EINVAL, "2\n"},
        {"set", "2", 1, "2\n"},
        {"extra", "2", -EINVAL, "0\n"},
        {"scroll", "7", -EINVAL, "0\n"},
        {"softraw", "2", -EINVAL, "1\n"},
        {"softrepeat", "-1", -EINVAL, "0\n"},
        {"scroll", "1", 1, "1\n"},  // a new input device with the wheel
        {"scroll", "0", 1, "0\n"},
        {"force_release", "1-3,10", 6, "1-3,10\n"},
    };
    for (auto &r : rows) {
        if (write_once(at(KBD, r.rel), r.written) != r.result || !reads(at(KBD, r.rel), r.after)) {
            print(r.rel);
            print(" <- ");
            print(r.written);
            print(": unexpected\n");
            CHECK(false);
        }
    }
    // An index past the 512 of the keymap is the parser's error; the mask stays.
    CHECK(write_once(at(KBD, "force_release"), "600") < 0);
    CHECK(reads(at(KBD, "force_release"), "1-3,10\n"));
    CHECK(reads(at(KBD, "err_count"), "0\n"));
    CHECK(write_once(at(KBD, "err_count"), "1") < 0);
    return 0;
}

} // namespace

CASES({"ports_and_driver_name_themselves", ports_and_driver_name_themselves},
      {"bind_mode_takes_prefixes_and_refuses_newlines", bind_mode_takes_prefixes_and_refuses_newlines},
      {"drvctl_unbinds_binds_and_refuses_unknown_names", drvctl_unbinds_binds_and_refuses_unknown_names},
      {"atkbd_modes_refuse_bad_values", atkbd_modes_refuse_bad_values})
