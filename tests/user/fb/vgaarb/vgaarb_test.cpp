// /dev/vga_arbiter on a machine with two VGA cards (QEMU's std VGA at
// 00:02.0, the boot device, and a Cirrus at 00:03.0): the status line, the
// choice of target, lock, trylock and unlock in their words, the decodes
// command, the counts a closed file gives back, bad commands and
// addresses, and a lock wait that a fatal signal ends (a file that waits
// on a card while it, or another file, holds the other card's lock).
// With vgaarb_many=1, on seventeen cards: the limit of cards one file
// keeps.
#include "runtime/ulib.h"

#include <initializer_list>

namespace {

constexpr const char kNode[] = "/dev/vga_arbiter";
constexpr const char kVga[] = "PCI:0000:00:02.0";
constexpr const char kCirrus[] = "PCI:0000:00:03.0";

// The node of the misc minor /proc/misc names for the arbiter.
bool arbiter_node()
{
    static char buf[2048];
    if (read_file("/proc/misc", buf, sizeof buf) <= 0)
        return false;
    for (const char *line = buf; *line;) {
        const char *p = line;
        while (*p == ' ')
            p++;
        long minor = 0;
        while (*p >= '0' && *p <= '9')
            minor = minor * 10 + (*p++ - '0');
        if (starts_with(p, " vga_arbiter\n")) {
            sys_unlink(kNode);
            return sys(__NR_mknod, L(kNode), 020600, (10 << 8) | minor) == 0;
        }
        while (*line && *line != '\n')
            line++;
        if (*line)
            line++;
    }
    return false;
}

long open_arbiter()
{
    static bool made;
    if (!made && !arbiter_node())
        return -ENOENT;
    made = true;
    return sys_open(kNode, O_RDWR);
}

// One command: the write's result, which is the whole length on success.
long cmd(long fd, const char *text) { return sys_write((int)fd, text, strlen(text)); }
bool ok(long fd, const char *text) { return cmd(fd, text) == (long)strlen(text); }

// The status line of the file's target.
const char *status(long fd)
{
    static char buf[160];
    long n = sys_read((int)fd, buf, sizeof buf - 1);
    buf[n < 0 ? 0 : n] = '\0';
    return buf;
}

// The status line the file should read: every field of it.
bool status_is(long fd, const char *count, const char *card, const char *decodes, const char *owns,
               const char *locks)
{
    char want[160];
    join_into(want, sizeof want, "count:", count, ",", card, ",decodes=");
    join_into(want + strlen(want), sizeof want - strlen(want), decodes, ",owns=", owns, ",locks=", locks);
    join_into(want + strlen(want), sizeof want - strlen(want), "\n");
    const char *got = status(fd);
    if (!streq(got, want)) {
        print("status: ");
        print(got);
        print("   want: ");
        print(want);
        return false;
    }
    return true;
}

bool target(long fd, const char *card)
{
    char line[48];
    join_into(line, sizeof line, "target ", card);
    return ok(fd, line);
}

// ---- cases

// The status line from the start on every read, whatever its length, and
// "invalid" without a target; the boot card is the default target.
int status_reads()
{
    long fd = open_arbiter();
    CHECK(fd >= 0);
    CHECK(status_is(fd, "2", kVga, "io+mem", "io+mem", "none(0:0)"));
    char buf[8] = {};
    CHECK(sys_read((int)fd, buf, 5) == 5 && memcmp(buf, "count", 5) == 0);
    CHECK(sys_read((int)fd, buf, 5) == 5 && memcmp(buf, "count", 5) == 0);
    CHECK(sys_read((int)fd, buf, 0) == 0);
    CHECK(sys(__NR_lseek, fd, 100, 0) >= 0);
    CHECK(starts_with(status(fd), "count:2,"));
    CHECK(sys_read((int)fd, (void *)16, 8) == -EFAULT);
    sys_close((int)fd);
    return 0;
}

// Targets by address and "default"; malformed addresses, absent devices
// and devices that are no VGA; the target survives a failed command.
int targets()
{
    long fd = open_arbiter();
    CHECK(fd >= 0);
    const struct {
        const char *text;
        long result; // 0: the whole length
        const char *then; // the target afterwards
    } table[] = {
        {"target PCI:0000:00:03.0", 0, kCirrus},
        {"target default", 0, kVga},
        {"target PCI:0:0:3.0\n", 0, kCirrus},
        {"target PCI:xxxx", -EPROTO, kCirrus},
        {"target PCI:0:0:3", -EPROTO, kCirrus},
        {"target pci:0:0:2.0", -EPROTO, kCirrus},
        {"target  default", -EPROTO, kCirrus},
        {"target", -EPROTO, kCirrus},
        {"targetPCI:0:0:2.0", -EPROTO, kCirrus},
        {"target PCI:0:0:1f.7", -ENODEV, kCirrus}, // no such function
        {"target PCI:0:7:0.0", -ENODEV, kCirrus},  // no such bus
        {"target PCI:5:0:2.0", -ENODEV, kCirrus},  // no such domain
        {"target PCI:0:0:0.0", -ENODEV, kCirrus},  // the host bridge: no VGA
        {"target PCI:0:0:1.0", -ENODEV, kCirrus},  // the ISA bridge
        // Device and function are cut to their widths: 0x22 is device 2,
        // function 8 is function 0.
        {"target PCI:0:0:22.0", 0, kVga},
        {"target PCI:0:0:3.8", 0, kCirrus},
    };
    for (const auto &c : table) {
        long want = c.result ? c.result : (long)strlen(c.text);
        long got = cmd(fd, c.text);
        if (got != want) {
            print(c.text);
            print_num(": got", got);
        }
        CHECK(got == want);
        char line[64];
        join_into(line, sizeof line, "count:2,", c.then, ",");
        CHECK(starts_with(status(fd), line));
    }
    sys_close((int)fd);
    return 0;
}

// The protocol's words on the second card: "io" and "mem" both mean both,
// "lock none" is refused while trylock and unlock take it, counts nest,
// unlock without a lock held is -EINVAL.  The decoding follows the lock:
// the card that locks owns both ranges, the one it took them from owns
// neither, and a lock on the boot card takes them back.
int lock_words()
{
    long fd = open_arbiter();
    CHECK(fd >= 0);
    CHECK(target(fd, kCirrus));
    // The boot card owns the ranges until the first lock on this one,
    // which keeps them after its unlock.
    CHECK(status_is(fd, "2", kCirrus, "io+mem", "none", "none(0:0)"));
    CHECK(ok(fd, "trylock io+mem") && ok(fd, "unlock all"));
    const struct {
        const char *text;
        long result; // 0: the whole length
        const char *locks; // the status's locks afterwards
    } table[] = {
        {"lock none", -EPROTO, "none(0:0)"},
        {"lock", -EPROTO, "none(0:0)"},
        {"lock foo", -EPROTO, "none(0:0)"},
        {"lock  io", -EPROTO, "none(0:0)"},
        {"lock io", 0, "io+mem(1:1)"},
        {"unlock mem", 0, "none(0:0)"},
        {"unlock io", -EINVAL, "none(0:0)"},
        {"unlock all", -EINVAL, "none(0:0)"},
        {"lock mem\n", 0, "io+mem(1:1)"},
        {"trylock io+mem", 0, "io+mem(2:2)"},
        {"trylock io", 0, "io+mem(3:3)"},
        {"unlock all", 0, "io+mem(2:2)"},
        {"unlock io+mem", 0, "io+mem(1:1)"},
        {"unlock none", 0, "io+mem(1:1)"},
        {"unlock foo", -EPROTO, "io+mem(1:1)"},
        {"unlock io", 0, "none(0:0)"},
        {"unlock all", -EINVAL, "none(0:0)"},
        {"trylock none", 0, "none(0:0)"},
        {"trylock foo", -EPROTO, "none(0:0)"},
        {"trylock", -EPROTO, "none(0:0)"},
        {"lock io+mem", 0, "io+mem(1:1)"},
        {"frobnicate", -EPROTO, "io+mem(1:1)"},
        {"", -EPROTO, "io+mem(1:1)"},
        {"LOCK io", -EPROTO, "io+mem(1:1)"},
    };
    for (const auto &c : table) {
        long want = c.result ? c.result : (long)strlen(c.text);
        long got = cmd(fd, c.text);
        if (got != want) {
            print(c.text);
            print_num(": got", got);
        }
        CHECK(got == want);
        CHECK(status_is(fd, "2", kCirrus, "io+mem", "io+mem", c.locks));
    }
    CHECK(sys_write((int)fd, (const void *)16, 8) == -EFAULT);
    // The boot card gave its ranges up; it takes them back with a lock.
    CHECK(ok(fd, "unlock all"));
    CHECK(target(fd, "default"));
    CHECK(status_is(fd, "2", kVga, "io+mem", "none", "none(0:0)"));
    CHECK(ok(fd, "trylock io+mem"));
    CHECK(status_is(fd, "2", kVga, "io+mem", "io+mem", "io+mem(1:1)"));
    CHECK(target(fd, kCirrus));
    CHECK(status_is(fd, "2", kCirrus, "io+mem", "none", "none(0:0)"));
    sys_close((int)fd);
    return 0;
}

// 'D' in /proc/PID/stat: the task sleeps without taking signals other
// than a fatal one.  False after a bound that only a hang reaches.
bool sleeps_uninterruptibly(long pid)
{
    char path[40] = "/proc/", buf[256];
    utoa((unsigned long)pid, path + 6);
    memcpy(path + strlen(path), "/stat", 6);
    for (int i = 0; i < 20000; i++) {
        long n = read_file(path, buf, sizeof(buf));
        for (long at = n - 1; at > 0; at--)
            if (buf[at] == ')') {
                if (at + 2 < n && buf[at + 2] == 'D')
                    return true;
                break;
            }
        sleep_ms(1);
    }
    return false;
}

// A lock on one card makes a trylock on the other -EBUSY, counting
// nothing; closing the holder (locked twice) gives every count back and
// wakes a waiter on the other card.
int conflicts_and_close()
{
    long a = open_arbiter(), b = open_arbiter();
    CHECK(a >= 0 && b >= 0);
    CHECK(target(a, kCirrus));
    CHECK(ok(a, "lock io+mem") && ok(a, "lock io+mem"));
    CHECK(status_is(a, "2", kCirrus, "io+mem", "io+mem", "io+mem(2:2)"));
    for (const char *word : {"io+mem", "io", "mem"}) {
        char line[24];
        join_into(line, sizeof line, "trylock ", word);
        CHECK(cmd(b, line) == -EBUSY);
        CHECK(status_is(b, "2", kVga, "io+mem", "none", "none(0:0)"));
        CHECK(cmd(b, "unlock all") == -EINVAL);
    }
    // "trylock none" asks for nothing, so nothing conflicts.
    CHECK(ok(b, "trylock none"));

    // A waiter on the boot card, woken by the close of the holder.
    volatile int *stage = (volatile int *)sys_mmap(nullptr, 4096, 3, 0x21); // shared anonymous
    CHECK((unsigned long)stage < 0xfffff000ul);
    *stage = 0;
    long pid = sys_fork();
    if (pid == 0) {
        sys_close((int)a); // the parent's close must be the file's last
        *stage = 1;
        long r = cmd(b, "lock io+mem");
        *stage = r == 11 ? 2 : 3;
        sys_exit(r == 11 && status_is(b, "2", kVga, "io+mem", "io+mem", "io+mem(1:1)") ? 0 : 1);
    }
    CHECK(pid > 0);
    while (*stage == 0)
        sys_yield();
    CHECK(sleeps_uninterruptibly(pid));
    sys_close((int)a);
    CHECK(exited_with(reap(pid), 0));
    CHECK(*stage == 2);
    // The child's file is b's: its lock is b's, released with b's close.
    CHECK(status_is(b, "2", kVga, "io+mem", "io+mem", "io+mem(1:1)"));
    sys_close((int)b);
    long c = open_arbiter();
    CHECK(c >= 0);
    CHECK(status_is(c, "2", kVga, "io+mem", "io+mem", "none(0:0)"));
    CHECK(target(c, kCirrus));
    CHECK(status_is(c, "2", kCirrus, "io+mem", "none", "none(0:0)"));
    sys_close((int)c);
    return 0;
}

// "decodes": the card's legacy decoding and the count of decoding cards;
// "none" is taken (the card then owns nothing, its locks dropped), a bad
// word is not.
int decodes()
{
    long fd = open_arbiter();
    CHECK(fd >= 0);
    CHECK(target(fd, kCirrus));
    CHECK(ok(fd, "trylock io+mem"));
    CHECK(ok(fd, "decodes none"));
    // Its locks went with the decoding, and the count of decoding cards.
    CHECK(status_is(fd, "1", kCirrus, "none", "none", "none(0:0)"));
    CHECK(cmd(fd, "decodes foo") == -EPROTO);
    CHECK(cmd(fd, "decodes") == -EPROTO);
    CHECK(ok(fd, "decodes io"));
    CHECK(status_is(fd, "2", kCirrus, "io+mem", "none", "none(0:0)"));
    CHECK(ok(fd, "decodes io+mem\n"));
    CHECK(status_is(fd, "2", kCirrus, "io+mem", "none", "none(0:0)"));
    // The lock this file counted went with the decoding: its unlock and
    // its close leave alone the lock another file took since.
    long other = open_arbiter();
    CHECK(other >= 0);
    CHECK(target(other, kCirrus));
    CHECK(ok(other, "trylock io+mem"));
    CHECK(cmd(fd, "unlock all") == -EINVAL);
    CHECK(status_is(fd, "2", kCirrus, "io+mem", "io+mem", "io+mem(1:1)"));
    CHECK(ok(fd, "trylock io+mem"));
    CHECK(status_is(fd, "2", kCirrus, "io+mem", "io+mem", "io+mem(2:2)"));
    sys_close((int)fd);
    CHECK(status_is(other, "2", kCirrus, "io+mem", "io+mem", "io+mem(1:1)"));
    CHECK(ok(other, "unlock all"));
    CHECK(cmd(other, "unlock all") == -EINVAL);
    sys_close((int)other);
    return 0;
}

// A lock wait that can never end by itself ends with SIGKILL: a file that
// holds the second card and asks for the first, and a file that asks for
// the first while another file holds the second.  The killed waiter
// recorded nothing; the holder's counts are as they were.
int lock_wait_ends_on_kill()
{
    for (bool self : {true, false}) {
        long holder = open_arbiter();
        CHECK(holder >= 0);
        CHECK(target(holder, kCirrus));
        if (!self)
            CHECK(ok(holder, "lock io+mem"));
        volatile int *stage = (volatile int *)sys_mmap(nullptr, 4096, 3, 0x21);
        CHECK((unsigned long)stage < 0xfffff000ul);
        *stage = 0;
        long pid = sys_fork();
        if (pid == 0) {
            long fd = open_arbiter();
            if (fd < 0)
                sys_exit(2);
            if (self && !(target(fd, kCirrus) && ok(fd, "lock io+mem") && target(fd, "default")))
                sys_exit(3);
            *stage = 1;
            cmd(fd, "lock io+mem");
            *stage = 2; // never reached: nobody releases the second card
            sys_exit(4);
        }
        CHECK(pid > 0);
        while (*stage == 0)
            sys_yield();
        CHECK(sleeps_uninterruptibly(pid));
        CHECK(sys_kill((int)pid, SIGKILL) == 0);
        CHECK(killed_by(reap(pid), SIGKILL));
        CHECK(*stage == 1);
        CHECK(status_is(holder, "2", kCirrus, "io+mem", "io+mem", self ? "none(0:0)" : "io+mem(1:1)"));
        CHECK(target(holder, "default"));
        CHECK(status_is(holder, "2", kVga, "io+mem", "none", "none(0:0)"));
        CHECK(target(holder, kCirrus));
        if (!self)
            CHECK(ok(holder, "unlock all"));
        CHECK(status_is(holder, "2", kCirrus, "io+mem", "io+mem", "none(0:0)"));
        sys_close((int)holder);
        sys_munmap((void *)stage, 4096);
    }
    // And the boot card is free again for anyone.
    long fd = open_arbiter();
    CHECK(fd >= 0);
    CHECK(ok(fd, "trylock io+mem"));
    CHECK(status_is(fd, "2", kVga, "io+mem", "io+mem", "io+mem(1:1)"));
    sys_close((int)fd);
    return 0;
}

// The boot card's boot_vga file says 1, the other card's 0.
int boot_vga_files()
{
    CHECK(sysfs_ready());
    char buf[16];
    CHECK(read_file("/tmp/sys/bus/pci/devices/0000:00:02.0/boot_vga", buf, sizeof buf) == 2);
    CHECK(streq(buf, "1\n"));
    CHECK(read_file("/tmp/sys/bus/pci/devices/0000:00:03.0/boot_vga", buf, sizeof buf) == 2);
    CHECK(streq(buf, "0\n"));
    return 0;
}

// On the machine with sixteen Cirrus cards (00:03.0 to 00:12.0) beside
// the boot card: a file keeps sixteen cards, the boot card among them;
// the seventeenth becomes its target with -ENOMEM, and a lock there,
// which the file could not give back at its close, is refused.
int seventeenth_card()
{
    long fd = open_arbiter();
    CHECK(fd >= 0);
    char card[24], digits[8];
    for (unsigned slot = 3; slot <= 0x11; slot++) {
        join_into(card, sizeof card, "PCI:0:0:", utoa(slot, digits, 16), ".0");
        CHECK(target(fd, card));
    }
    CHECK(cmd(fd, "target PCI:0:0:12.0") == -ENOMEM);
    CHECK(status_is(fd, "17", "PCI:0000:00:12.0", "io+mem", "none", "none(0:0)"));
    CHECK(cmd(fd, "lock io+mem") == -ENOMEM);
    CHECK(cmd(fd, "trylock io+mem") == -ENOMEM);
    CHECK(cmd(fd, "unlock all") == -EINVAL);
    CHECK(status_is(fd, "17", "PCI:0000:00:12.0", "io+mem", "none", "none(0:0)"));
    // A card the file keeps needs no new slot.
    CHECK(target(fd, "PCI:0:0:5.0"));
    CHECK(ok(fd, "trylock io+mem"));
    CHECK(status_is(fd, "17", "PCI:0000:00:05.0", "io+mem", "io+mem", "io+mem(1:1)"));
    CHECK(ok(fd, "unlock all"));
    // Nothing was left locked on the seventeenth: another file takes it.
    long other = open_arbiter();
    CHECK(other >= 0);
    CHECK(target(other, "PCI:0:0:12.0"));
    CHECK(ok(other, "trylock io+mem"));
    sys_close((int)other);
    sys_close((int)fd);
    return 0;
}

const user_case two_cards[] = {
    {"status_reads", status_reads},
    {"targets", targets},
    {"lock_words", lock_words},
    {"conflicts_and_close", conflicts_and_close},
    {"decodes", decodes},
    {"lock_wait_ends_on_kill", lock_wait_ends_on_kill},
    {"boot_vga_files", boot_vga_files},
};
const user_case many_cards[] = {
    {"seventeenth_card", seventeenth_card},
};

} // namespace

// The boot option vgaarb_many=1 (in the environment) names the machine
// with seventeen cards.
int main(int argc, char **argv, char **)
{
    if (getenv("vgaarb_many"))
        run_cases(argv[0], many_cards, sizeof many_cards / sizeof many_cards[0], argc, argv);
    run_cases(argv[0], two_cards, sizeof two_cards / sizeof two_cards[0], argc, argv);
}
