// The power-supply and LED classes as user space sees them, through the
// test modules led_test (LEDs "test:rec", which records every brightness
// in the module's parameter "rec_history",
// and "test:hw", which blinks in hardware) and psy_test (the battery
// "test_battery", the mains "test_ac" and the USB charger "test_usb"
// feeding the battery).  led_test is loaded first, so "test:rec" meets its
// default trigger "test_battery-full" only when the battery comes.
//
// Changes of a supply reach user space from the class's work: every case
// that waits for one reads the uevent socket until the supply's event with
// the expected values arrives (the work updates the LEDs before it sends
// the event), and a hung case ends by the runner's alarm.  Runs alone as
// the first process, as root.
#include <initializer_list>

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/stat.h>

#include "genl_client.h"
#include "runtime/ulib.h"

namespace {

const char LED_MODULE[] = "/lib/modules/3.16.0-9-vesk-686-pae/led_test.ko";
const char PSY_MODULE[] = "/lib/modules/3.16.0-9-vesk-686-pae/psy_test.ko";

long load(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long r = sys(__NR_finit_module, fd, L(""), 0);
    sys_close((int)fd);
    return r;
}

bool exists(const char *path)
{
    struct stat64 st;
    return sys(__NR_stat64, L(path), L(&st)) == 0;
}

long mode_of(const char *path)
{
    struct stat64 st;
    long r = sys(__NR_stat64, L(path), L(&st));
    return r < 0 ? r : (long)(st.st_mode & 07777);
}

bool ready()
{
    if (!sysfs_ready())
        return false;
    if (!exists("/tmp/sys/class/leds/test:rec") && load(LED_MODULE) != 0)
        return false;
    if (!exists("/tmp/sys/class/power_supply/test_battery") && load(PSY_MODULE) != 0)
        return false;
    return true;
}

char path_buf[256];
const char *psy(const char *rel) { return join_into(path_buf, sizeof path_buf, "/tmp/sys/class/power_supply/", rel); }
const char *led(const char *rel) { return join_into(path_buf, sizeof path_buf, "/tmp/sys/class/leds/", rel); }
// A record of the LED test module.
char param_buf[128];
const char *record(const char *name)
{
    return join_into(param_buf, sizeof param_buf, "/tmp/sys/module/led_test/parameters/", name);
}

long read_once(const char *path, char *buf, size_t size)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long n = sys_read((int)fd, buf, size - 1);
    sys_close((int)fd);
    buf[n >= 0 ? n : 0] = '\0';
    return n;
}

// The file's text equals want.
bool reads(const char *path, const char *want)
{
    char buf[512];
    return read_once(path, buf, sizeof buf) >= 0 && streq(buf, want);
}

bool reads_containing(const char *path, const char *want)
{
    char buf[512];
    return read_once(path, buf, sizeof buf) >= 0 && contains(buf, want);
}

// The decimal number a file starts with, or -1.
long read_number(const char *path)
{
    char buf[64];
    if (read_once(path, buf, sizeof buf) <= 0 || buf[0] < '0' || buf[0] > '9')
        return -1;
    long v = 0;
    for (const char *p = buf; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

// "<v>\n" in out.
const char *number_line(unsigned long v, char *out, size_t size)
{
    char digits[24];
    return join_into(out, size, utoa(v, digits), "\n");
}

// ---- the uevent socket

struct uevents {
    long fd;
    unsigned char buf[4096];
    long n;
    uevents() : fd(nl_open(NETLINK_KOBJECT_UEVENT, 1, SOCK_DGRAM)), n(0) {}
    ~uevents()
    {
        if (fd >= 0)
            sys_close((int)fd);
    }
    // The next event (blocking), or false on an error.
    bool next()
    {
        n = sc(SYS_RECV, fd, L(buf), (long)sizeof buf - 1, 0);
        if (n <= 0)
            return false;
        buf[n] = 0;
        return true;
    }
    bool has(const char *var) const
    {
        const size_t len = strlen(var);
        for (long i = 0; i < n;) {
            const char *s = (const char *)buf + i;
            const size_t sl = strlen(s);
            if (sl == len && !memcmp(s, var, len))
                return true;
            i += (long)sl + 1;
        }
        return false;
    }
    // Reads up to and including the first event that has all of vars.
    bool wait_for(std::initializer_list<const char *> vars)
    {
        while (next()) {
            bool all = true;
            for (const char *v : vars)
                all = all && has(v);
            if (all)
                return true;
        }
        return false;
    }
};

// Sets the battery's status and waits for its event.
bool set_status(uevents &ev, const char *number, const char *text)
{
    char want[64];
    join_into(want, sizeof want, "POWER_SUPPLY_STATUS=", text);
    return write_text_file(psy("test_battery/status"), number) > 0 &&
           ev.wait_for({"ACTION=change", "POWER_SUPPLY_NAME=test_battery", want});
}

// ---- power supplies

struct file_row {
    const char *file;
    long mode; // -ENOENT: absent
    const char *text;
};

int supplies_show_declared_properties()
{
    CHECK(ready());
    constexpr file_row rows[] = {
        {"test_battery/type", 0444, "Battery\n"},
        {"test_battery/status", 0644, nullptr},
        {"test_battery/capacity", 0644, nullptr},
        {"test_battery/present", 0444, "1\n"},
        {"test_battery/health", 0444, "Good\n"},
        {"test_battery/technology", 0444, "Li-ion\n"},
        {"test_battery/model_name", 0444, "TB-1\n"},
        {"test_battery/online", -ENOENT, nullptr},
        {"test_battery/voltage_now", -ENOENT, nullptr},
        {"test_ac/type", 0444, "Mains\n"},
        {"test_ac/online", 0644, nullptr},
        {"test_ac/status", -ENOENT, nullptr},
        {"test_usb/type", 0444, "USB\n"},
        {"test_usb/online", 0644, nullptr},
    };
    for (const file_row &row : rows) {
        const char *p = psy(row.file);
        long m = mode_of(p);
        if (m != row.mode) {
            print(p);
            print_num("mode", m);
        }
        CHECK(m == row.mode);
        if (row.text)
            CHECK(reads(p, row.text));
    }
    return 0;
}

struct write_row {
    const char *file;
    const char *text;
    long want;         // the write's result
    const char *after; // the file's text afterwards
};

int writes_reach_the_driver_or_are_refused()
{
    CHECK(ready());
    const write_row rows[] = {
        {"test_battery/capacity", "42", 2, "42\n"},
        {"test_battery/capacity", "abc", -EINVAL, "42\n"}, // refused before the driver
        {"test_battery/capacity", "101", -EINVAL, "42\n"}, // refused by the driver
        {"test_battery/capacity", "7\n", 2, "7\n"},
        {"test_battery/status", "1", 1, "Charging\n"},
        {"test_battery/status", "4", 1, "Full\n"},
        {"test_battery/status", "2", 1, "Discharging\n"},
        {"test_usb/online", "5", 1, "1\n"},
        {"test_usb/online", "0", 1, "0\n"},
    };
    for (const write_row &row : rows) {
        const char *p = psy(row.file);
        long r = write_text_file(p, row.text);
        if (r != row.want) {
            print(p);
            print_num("wrote", r);
        }
        CHECK(r == row.want);
        CHECK(reads(p, row.after));
    }
    return 0;
}

// A capacity write reports two changes before the work can run: one
// event.  A status write afterwards is the fence: events arrive in order.
int two_quick_changes_give_one_uevent()
{
    CHECK(ready());
    uevents ev;
    CHECK(ev.fd >= 0);
    CHECK(set_status(ev, "3", "Not charging"));
    CHECK(write_text_file(psy("test_battery/capacity"), "77") == 2);
    int capacity_events = 0;
    for (;;) {
        CHECK(ev.next());
        if (!ev.has("POWER_SUPPLY_NAME=test_battery"))
            continue;
        CHECK(ev.has("ACTION=change"));
        CHECK(ev.has("POWER_SUPPLY_CAPACITY=77"));
        CHECK(ev.has("POWER_SUPPLY_TYPE=Battery") == false); // type is not a declared property
        if (ev.has("POWER_SUPPLY_STATUS=Discharging"))
            break;
        CHECK(ev.has("POWER_SUPPLY_STATUS=Not charging"));
        CHECK(ev.has("POWER_SUPPLY_MODEL_NAME=TB-1"));
        capacity_events++;
        if (capacity_events == 1)
            CHECK(write_text_file(psy("test_battery/status"), "2") == 1);
    }
    CHECK(capacity_events == 1);
    return 0;
}

// The USB charger feeds the battery, the mains adapter feeds nobody.
int a_feeders_change_reaches_the_battery()
{
    CHECK(ready());
    uevents ev;
    CHECK(ev.fd >= 0);
    long before = read_number(psy("test_battery/charge_counter"));
    CHECK(before >= 0);
    struct row {
        const char *file, *text, *name, *online;
        long delta;
    };
    const row rows[] = {
        {"test_usb/online", "1", "POWER_SUPPLY_NAME=test_usb", "POWER_SUPPLY_ONLINE=1", 1},
        {"test_ac/online", "0", "POWER_SUPPLY_NAME=test_ac", "POWER_SUPPLY_ONLINE=0", 1},
        {"test_ac/online", "1", "POWER_SUPPLY_NAME=test_ac", "POWER_SUPPLY_ONLINE=1", 1},
        {"test_usb/online", "0", "POWER_SUPPLY_NAME=test_usb", "POWER_SUPPLY_ONLINE=0", 2},
    };
    for (const row &r : rows) {
        CHECK(write_text_file(psy(r.file), r.text) == 1);
        CHECK(ev.wait_for({"ACTION=change", r.name, r.online}));
        CHECK(read_number(psy("test_battery/charge_counter")) == before + r.delta);
    }
    return 0;
}

// ---- LEDs

int the_default_trigger_comes_with_the_battery()
{
    CHECK(ready());
    CHECK(reads(led("test:rec/max_brightness"), "255\n"));
    CHECK(reads_containing(led("test:rec/trigger"), "[test_battery-full]"));
    // "test:hw" asked for none.
    CHECK(reads_containing(led("test:hw/trigger"), "[none] "));
    return 0;
}

struct led_write_row {
    const char *file, *text;
    long want;
    const char *file_after, *contains_after;
};

int trigger_and_brightness_files()
{
    CHECK(ready());
    const led_write_row rows[] = {
        {"test:rec/trigger", "cpu0\n", 5, "test:rec/trigger", "[cpu0]"},
        {"test:rec/trigger", "nosuch", -EINVAL, "test:rec/trigger", "[cpu0]"},
        {"test:rec/trigger", "cpu0 ", -EINVAL, "test:rec/trigger", "[cpu0]"},
        {"test:rec/brightness", "abc", -EINVAL, "test:rec/trigger", "[cpu0]"},
        {"test:rec/brightness", "300", 3, "test:rec/brightness", "255\n"},
        {"test:rec/trigger", "cpu0", 4, "test:rec/trigger", "[cpu0]"},
        {"test:rec/brightness", "0", 1, "test:rec/trigger", "[none] "},
        {"test:rec/trigger", "test_ac-online", 14, "test:rec/trigger", "[test_ac-online]"},
        {"test:rec/trigger", "none\n", 5, "test:rec/trigger", "[none] "},
        {"test:rec/brightness", "12\n", 3, "test:rec/brightness", "12\n"},
    };
    for (const led_write_row &row : rows) {
        long r = write_text_file(led(row.file), row.text);
        if (r != row.want) {
            print(row.text);
            print_num("wrote", r);
        }
        CHECK(r == row.want);
        CHECK(reads_containing(led(row.file_after), row.contains_after));
    }
    // Every trigger is listed, each name followed by a space, "none" first.
    char buf[512];
    CHECK(read_once(led("test:rec/trigger"), buf, sizeof buf) > 0);
    CHECK(starts_with(buf, "[none] "));
    for (const char *name : {" cpu0 ", " test_battery-charging-or-full ", " test_battery-charging ",
                             " test_battery-full ", " test_battery-charging-blink-full-solid ", " test_ac-online ",
                             " test_usb-online "})
        CHECK(contains(buf, name));
    CHECK(buf[strlen(buf) - 1] == '\n');
    return 0;
}

// The last value the LED was given, from its history.
long last_recorded(const char *history)
{
    char buf[512];
    if (read_once(record(history), buf, sizeof buf) <= 1)
        return -1;
    long n = (long)strlen(buf) - 2; // past the space and the newline
    while (n > 0 && buf[n - 1] != ' ')
        n--;
    long v = 0;
    for (const char *p = buf + n; *p >= '0' && *p <= '9'; p++)
        v = v * 10 + (*p - '0');
    return v;
}

int the_battery_turns_a_led_on_and_off()
{
    CHECK(ready());
    uevents ev;
    CHECK(ev.fd >= 0);
    CHECK(set_status(ev, "2", "Discharging"));
    struct row {
        const char *trigger, *status, *text;
        long brightness;
    };
    const row rows[] = {
        {"test_battery-charging", "1", "Charging", 255},
        {"test_battery-charging", "4", "Full", 0},
        {"test_battery-charging", "1", "Charging", 255},
        {"test_battery-charging", "2", "Discharging", 0},
        {"test_battery-charging-or-full", "4", "Full", 255},
        {"test_battery-charging-or-full", "3", "Not charging", 0},
        {"test_battery-full", "4", "Full", 255},
        {"test_battery-full", "1", "Charging", 0},
    };
    for (const row &r : rows) {
        CHECK(write_text_file(led("test:rec/trigger"), r.trigger) > 0);
        CHECK(set_status(ev, r.status, r.text));
        CHECK(last_recorded("rec_history") == r.brightness);
        char want[24];
        CHECK(reads(led("test:rec/brightness"), number_line((unsigned long)r.brightness, want, sizeof want)));
    }
    CHECK(write_text_file(led("test:rec/trigger"), "none") == 4);
    return 0;
}

// Charging blinks the blink-full-solid trigger's LEDs: the recording LED
// in software (it turns on and off by itself until the battery is full),
// the hardware one through its blink_set.
int the_battery_blinks_a_led()
{
    CHECK(ready());
    uevents ev;
    CHECK(ev.fd >= 0);
    CHECK(set_status(ev, "2", "Discharging"));
    CHECK(write_text_file(led("test:rec/trigger"), "test_battery-charging-blink-full-solid") > 0);
    CHECK(write_text_file(led("test:hw/trigger"), "test_battery-charging-blink-full-solid") > 0);
    long calls = read_number(record("hw_blink"));
    CHECK(calls >= 0);
    CHECK(write_text_file(record("rec_history"), "x") == 1);

    CHECK(set_status(ev, "1", "Charging"));
    char digits[24], want[64], buf[512];
    // The trigger hands every LED the same delays: the software LED,
    // attached first, wrote its 500 ms default back before the hardware
    // one was asked.
    join_into(want, sizeof want, utoa((unsigned long)calls + 1, digits), " 500 500\n");
    CHECK(read_once(record("hw_blink"), buf, sizeof buf) > 0);
    if (!streq(buf, want))
        print(buf);
    CHECK(streq(buf, want));
    // Wait for on, off, on by the blink timer alone (the case's alarm bounds it).
    for (;;) {
        long n = read_once(record("rec_history"), buf, sizeof buf);
        CHECK(n >= 0);
        if (n > 0 && buf[n - 1] == '\n')
            buf[n - 1] = '\0';
        if (starts_with(buf, "255 0 255 "))
            break;
        if (!starts_with("255 0 255 ", buf))
            print(buf);
        CHECK(starts_with("255 0 255 ", buf));
        sleep_ms(50);
    }
    // Full stops the blink with the LED on.
    CHECK(set_status(ev, "4", "Full"));
    while (!reads(led("test:rec/brightness"), "255\n") || last_recorded("rec_history") != 255)
        sleep_ms(50);
    CHECK(last_recorded("hw_history") == 255);
    CHECK(set_status(ev, "2", "Discharging"));
    while (last_recorded("rec_history") != 0)
        sleep_ms(50);
    CHECK(write_text_file(led("test:rec/trigger"), "none") == 4);
    CHECK(write_text_file(led("test:hw/trigger"), "none") == 4);
    return 0;
}

// Unloading takes the devices and triggers away and leaves the classes; an
// LED on a battery trigger loses it.
int unloading_removes_supplies_and_leds()
{
    CHECK(ready());
    CHECK(write_text_file(led("test:rec/trigger"), "test_battery-charging") > 0);
    CHECK(sys(__NR_delete_module, L("psy_test"), 0) == 0);
    CHECK(!exists(psy("test_battery")));
    CHECK(!exists(psy("test_usb")));
    CHECK(reads_containing(led("test:rec/trigger"), "[none] "));
    char buf[512];
    CHECK(read_once(led("test:rec/trigger"), buf, sizeof buf) > 0);
    CHECK(!contains(buf, "test_battery"));
    CHECK(sys(__NR_delete_module, L("led_test"), 0) == 0);
    CHECK(!exists(led("test:rec")));
    CHECK(exists("/tmp/sys/class/leds"));
    CHECK(exists("/tmp/sys/class/power_supply"));
    // Loaded again in the other order, the default trigger is there at once.
    CHECK(load(PSY_MODULE) == 0);
    CHECK(load(LED_MODULE) == 0);
    CHECK(reads_containing(led("test:rec/trigger"), "[test_battery-full]"));
    CHECK(sys(__NR_delete_module, L("led_test"), 0) == 0);
    CHECK(sys(__NR_delete_module, L("psy_test"), 0) == 0);
    return 0;
}

} // namespace

CASES({"supplies_show_declared_properties", supplies_show_declared_properties},
      {"writes_reach_the_driver_or_are_refused", writes_reach_the_driver_or_are_refused},
      {"two_quick_changes_give_one_uevent", two_quick_changes_give_one_uevent},
      {"a_feeders_change_reaches_the_battery", a_feeders_change_reaches_the_battery},
      {"the_default_trigger_comes_with_the_battery", the_default_trigger_comes_with_the_battery},
      {"trigger_and_brightness_files", trigger_and_brightness_files},
      {"the_battery_turns_a_led_on_and_off", the_battery_turns_a_led_on_and_off},
      {"the_battery_blinks_a_led", the_battery_blinks_a_led},
      {"unloading_removes_supplies_and_leds", unloading_removes_supplies_and_leds})
