// /proc/irq as user space sees it: the default affinity, and the files of
// the serial port's IRQ 4 (the console keeps the port open, so its
// handler "serial" is installed).  Whether IRQ 4 can be moved depends on
// the controller in force, which /proc/interrupts names: the 8259 cannot
// move lines, so its affinity files refuse writes with EIO; the I/O APIC
// can, and then a mask without an online CPU brings back the default
// choice (the online CPUs of the default set).
#include "runtime/ulib.h"

namespace {

char text[16384];

const char default_path[] = "/proc/irq/default_smp_affinity";

bool file_is(const char *path, const char *want)
{
    long n = read_file(path, text, sizeof(text));
    if (n < 0 || !streq(text, want)) {
        print("procirq: ");
        print(path);
        print(" reads \"");
        print(n < 0 ? "(error)" : text);
        print("\"\n");
        return false;
    }
    return true;
}

bool is_dir(const char *path)
{
    long fd = sys_open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    sys_close((int)fd);
    return true;
}

// The chip column of IRQ 4's row in /proc/interrupts: 1 for the I/O APIC,
// 0 for the 8259, -1 when there is no such row.
int irq4_chip()
{
    if (read_file("/proc/interrupts", text, sizeof(text)) < 0)
        return -1;
    for (char *p = text; *p;) {
        char *eol = p;
        while (*eol && *eol != '\n')
            eol++;
        char *q = p;
        while (q < eol && *q == ' ')
            q++;
        if (eol - q > 2 && q[0] == '4' && q[1] == ':') {
            for (char *r = q; r + 7 <= eol; r++)
                if (memcmp(r, "IO-APIC", 7) == 0)
                    return 1;
            return 0;
        }
        p = *eol ? eol + 1 : eol;
    }
    return -1;
}

// The online CPUs, from the "cpuN" lines of /proc/stat.
unsigned online_cpus()
{
    static char stat[4096];
    long n = read_file("/proc/stat", stat, sizeof(stat) - 1);
    if (n <= 0)
        return 0;
    stat[n] = '\0';
    unsigned mask = 0;
    for (char *c = stat; c + 4 < stat + n; c++) {
        if (c[0] != '\n' || c[1] != 'c' || c[2] != 'p' || c[3] != 'u' || c[4] < '0' || c[4] > '9')
            continue;
        unsigned cpu = 0;
        for (char *d = c + 4; *d >= '0' && *d <= '9'; d++)
            cpu = cpu * 10 + (unsigned)(*d - '0');
        if (cpu < 32)
            mask |= 1u << cpu;
    }
    return mask;
}

// The lowest of the eight possible CPU numbers that is not online; -1
// when all are.
int an_offline_cpu(unsigned online)
{
    for (int cpu = 0; cpu < 8; cpu++)
        if (!(online & (1u << cpu)))
            return cpu;
    return -1;
}

// A mask as the affinity files show it (two hex digits) and as a list.
const char *as_hex(unsigned mask)
{
    static char buf[8];
    const char digits[] = "0123456789abcdef";
    buf[0] = digits[(mask >> 4) & 15];
    buf[1] = digits[mask & 15];
    buf[2] = '\n';
    buf[3] = '\0';
    return buf;
}

const char *as_list(unsigned mask)
{
    static char buf[64];
    char *o = buf;
    for (int cpu = 0; cpu < 8; cpu++) {
        if (!(mask & (1u << cpu)))
            continue;
        int last = cpu;
        while (last + 1 < 8 && (mask & (1u << (last + 1))))
            last++;
        if (o != buf)
            *o++ = ',';
        *o++ = (char)('0' + cpu);
        if (last != cpu) {
            *o++ = '-';
            *o++ = (char)('0' + last);
        }
        cpu = last;
    }
    *o++ = '\n';
    *o = '\0';
    return buf;
}

// A hex mask of one CPU, as written to the files.
const char *one_cpu(int cpu)
{
    static char buf[8];
    const char *h = as_hex(1u << cpu);
    buf[0] = h[0];
    buf[1] = h[1];
    buf[2] = '\0';
    return buf;
}

// Eight possible CPUs: the default set is all eight; a set without an
// online CPU is refused and the old one kept.
int test_default_affinity()
{
    unsigned online = online_cpus();
    CHECK(online & 1);
    CHECK(file_is(default_path, "ff\n"));
    int off = an_offline_cpu(online);
    if (off >= 0)
        CHECK(write_text_file(default_path, one_cpu(off)) == -EINVAL);
    if (!(online & 0x80))
        CHECK(write_text_file(default_path, "80") == -EINVAL);
    CHECK(file_is(default_path, "ff\n"));
    CHECK(write_text_file(default_path, "1") == 1);
    CHECK(file_is(default_path, "01\n"));
    CHECK(write_text_file(default_path, "ff") == 2);
    CHECK(file_is(default_path, "ff\n"));
    CHECK(write_text_file(default_path, "xyz") == -EINVAL);
    return 0;
}

// The per-IRQ directory with its five files and the handler's directory.
int test_irq4_files()
{
    CHECK(is_dir("/proc/irq/4"));
    CHECK(is_dir("/proc/irq/4/serial"));
    CHECK(!is_dir("/proc/irq/4/nonesuch"));
    CHECK(file_is("/proc/irq/4/affinity_hint", "00\n"));
    CHECK(file_is("/proc/irq/4/node", "0\n"));
    CHECK(read_file("/proc/irq/4/spurious", text, sizeof(text)) > 0);
    CHECK(starts_with(text, "count "));
    char *u = text;
    while (*u && *u != '\n')
        u++;
    CHECK(starts_with(u, "\nunhandled "));
    u++;
    while (*u && *u != '\n')
        u++;
    CHECK(starts_with(u, "\nlast_unhandled "));
    size_t len = strlen(text);
    CHECK(len > 4 && streq(text + len - 4, " ms\n"));
    // Read-only files refuse writes.
    CHECK(write_text_file("/proc/irq/4/node", "0") < 0);
    return 0;
}

int test_irq4_affinity()
{
    int chip = irq4_chip();
    CHECK(chip >= 0);
    const char *aff = "/proc/irq/4/smp_affinity";
    const char *list = "/proc/irq/4/smp_affinity_list";
    if (chip == 0) {
        // The 8259 cannot steer: the line keeps the default set.
        CHECK(file_is(aff, "ff\n"));
        CHECK(file_is(list, "0-7\n"));
        CHECK(write_text_file(aff, "1") == -EIO);
        CHECK(write_text_file(list, "0") == -EIO);
        return 0;
    }
    // Steered at request time to the online CPUs of the default set.
    unsigned online = online_cpus() & 0xff;
    CHECK(online & 1);
    CHECK(file_is(aff, as_hex(online)));
    CHECK(file_is(list, as_list(online)));
    // A mask of offline CPUs only: the default choice comes back.
    int off = an_offline_cpu(online);
    if (off >= 0) {
        CHECK(write_text_file(aff, one_cpu(off)) == 2);
        CHECK(file_is(aff, as_hex(online)));
    }
    CHECK(write_text_file(aff, "0") == 1);
    CHECK(file_is(aff, as_hex(online)));
    // Only the online part of a list counts.
    CHECK(write_text_file(list, "1-3") == 3);
    CHECK(file_is(list, as_list((online & 0xe) ? online & 0xe : online)));
    CHECK(write_text_file(aff, "1") == 1);
    CHECK(file_is(aff, "01\n"));
    CHECK(write_text_file(aff, "zz") == -EINVAL);
    return 0;
}

} // namespace

CASES({"default_affinity", test_default_affinity}, {"irq4_files", test_irq4_files},
      {"irq4_affinity", test_irq4_affinity})
