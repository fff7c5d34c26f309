// PCI functions as user space sees them: the sysfs files of a function
// (configuration space, identity, resources, the ROM, BAR mappings and
// the privileged controls) and /proc/bus/pci, as root and as an ordinary
// user; and expansion ROMs whose headers lie, read without a hang.
//
// The machine (pc) carries, beside its own functions:
//   00:04.0 edu                 00:05.0 pci-bridge, bus 01 behind it
//   00:06.0 pci-testdev with a 2 MiB BAR (membar=)
//   01:03.0 edu                 00:08.0-00:0d.0 edu with the ROM images
// of make_roms.py: good, zerolen, farptr, nopcir, runaway, firstzero.
// On q35 a root port at 00:07.0 leads to bus 02 with an e1000e: a PCI
// Express function with 4 KiB of configuration space.
#include "runtime/ulib.h"

#include <uapi/tovix/capability.h>
#include <uapi/tovix/mman.h>

namespace {

constexpr int CAP_SYS_RAWIO_BIT = 17;
constexpr int CAP_SYS_ADMIN_BIT = 21;
constexpr int SEEK_SET_ = 0, SEEK_END_ = 2;

constexpr u32 EDU_IDENT = 0x010000ED;
constexpr unsigned long EDU_BAR0_SIZE = 1 << 20;

// ioctls of a /proc/bus/pci function file: 'P' 'C' 'I' and a number.
constexpr unsigned long PCIIOC_BASE = 'P' << 24 | 'C' << 16 | 'I' << 8;
constexpr unsigned long PCIIOC_CONTROLLER = PCIIOC_BASE | 0;
constexpr unsigned long PCIIOC_MMAP_IS_IO = PCIIOC_BASE | 1;
constexpr unsigned long PCIIOC_MMAP_IS_MEM = PCIIOC_BASE | 2;
constexpr unsigned long PCIIOC_WRITE_COMBINE = PCIIOC_BASE | 3;

const char edu[] = "/tmp/sys/bus/pci/devices/0000:00:04.0/";
const char bridge[] = "/tmp/sys/bus/pci/devices/0000:00:05.0/";
const char edu_behind[] = "/tmp/sys/bus/pci/devices/0000:01:03.0/";
const char testdev[] = "/tmp/sys/bus/pci/devices/0000:00:06.0/";
const char edu_proc[] = "/proc/bus/pci/00/04.0";

char text[16384];
char path_buf[256];

long pread(int fd, void *buf, size_t n, long off) { return sys(__NR_pread64, fd, L(buf), (long)n, off, 0); }
long pwrite(int fd, const void *buf, size_t n, long off) { return sys(__NR_pwrite64, fd, L(buf), (long)n, off, 0); }
long lseek(int fd, long off, int whence) { return sys(__NR_lseek, fd, off, whence); }
long ioctl(int fd, unsigned long cmd, unsigned long arg) { return sys(__NR_ioctl, fd, (long)cmd, (long)arg); }

const char *at(const char *dir, const char *file)
{
    size_t d = strlen(dir), f = strlen(file);
    memcpy(path_buf, dir, d);
    memcpy(path_buf + d, file, f + 1);
    return path_buf;
}

bool become_user()
{
    return sys(__NR_setgroups, 0, 0) == 0 && sys(__NR_setgid, 1000) == 0 && sys(__NR_setuid, 1000) == 0;
}

// Root without some capabilities: file modes still let it write.
bool keep_caps_except(int bit)
{
    __user_cap_header_struct hdr = {_TOVIX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = ~(1u << bit);
    data[1].effective = data[1].permitted = ~0u;
    return sys(__NR_capset, L(&hdr), L(data)) == 0;
}

int as_user(void *fn)
{
    if (!become_user())
        return 90;
    return reinterpret_cast<int (*)()>(fn)();
}

int count_lines(const char *s)
{
    int n = 0;
    for (; *s; s++)
        n += *s == '\n';
    return n;
}

unsigned long long parse_hex(const char *s, const char **end = nullptr)
{
    while (*s == ' ' || *s == '\t' || *s == '\n')
        s++;
    if (s[0] == '0' && s[1] == 'x')
        s += 2;
    unsigned long long v = 0;
    for (;; s++) {
        int d;
        if (*s >= '0' && *s <= '9')
            d = *s - '0';
        else if (*s >= 'a' && *s <= 'f')
            d = *s - 'a' + 10;
        else
            break;
        v = v << 4 | (unsigned)d;
    }
    if (end)
        *end = s;
    return v;
}

bool file_is(const char *path, const char *want)
{
    long n = read_file(path, text, sizeof(text));
    if (n < 0 || !streq(text, want)) {
        print("pci: ");
        print(path);
        print(" reads \"");
        print(n < 0 ? "(error)" : text);
        print("\", want \"");
        print(want);
        print("\"\n");
        return false;
    }
    return true;
}

// The first 256 bytes of edu's configuration space, read as root.
u8 cfg_root[256];

bool read_root_config()
{
    long fd = sys_open(at(edu, "config"), O_RDONLY);
    if (fd < 0)
        return false;
    long n = pread((int)fd, cfg_root, sizeof(cfg_root), 0);
    sys_close((int)fd);
    return n == 256;
}

// ---- configuration space through sysfs and /proc, by reader.
struct config_read {
    long off;
    size_t count;
    long want; // bytes returned
};

// An ordinary user sees the standard header only.
const config_read user_reads[] = {
    {0, 4096, 64}, {0, 16, 16}, {60, 16, 4}, {64, 16, 0}, {1, 3, 3}, {3, 1, 1}, {62, 3, 2}, {200, 4, 0},
};
// Root sees the whole of a conventional function's 256 bytes.
const config_read root_reads[] = {
    {0, 4096, 256}, {64, 16, 16}, {1, 3, 3}, {255, 4, 1}, {256, 4, 0}, {6, 7, 7},
};

int check_reads(const char *path, const config_read *rows, int n)
{
    long fd = sys_open(path, O_RDONLY);
    CHECK(fd >= 0);
    for (int i = 0; i < n; i++) {
        u8 buf[4096];
        memset(buf, 0xcc, sizeof(buf));
        long got = pread((int)fd, buf, rows[i].count, rows[i].off);
        if (got != rows[i].want) {
            print_num("pci: config read row ", i);
            print_num("pci: got ", got);
        }
        CHECK(got == rows[i].want);
        // What comes back is the same bytes root reads, at the same place.
        CHECK(got <= 0 || memcmp(buf, cfg_root + rows[i].off, (size_t)got) == 0);
        CHECK(buf[got > 0 ? got : 0] == 0xcc);
    }
    sys_close((int)fd);
    return 0;
}

int user_config_reads()
{
    CHECK(check_reads(at(edu, "config"), user_reads, sizeof(user_reads) / sizeof(user_reads[0])) == 0);
    CHECK(check_reads(edu_proc, user_reads, sizeof(user_reads) / sizeof(user_reads[0])) == 0);
    // Writing needs the owner's mode.
    CHECK(sys_open(at(edu, "config"), O_WRONLY) == -EACCES);
    CHECK(sys_open(edu_proc, O_WRONLY) == -EACCES);
    return 0;
}

int config_reads()
{
    CHECK(sysfs_ready() && proc_ready());
    CHECK(read_root_config());
    // The identity the function's header holds.
    CHECK(cfg_root[0] == 0x34 && cfg_root[1] == 0x12 && cfg_root[2] == 0xe8 && cfg_root[3] == 0x11);
    CHECK(check_reads(at(edu, "config"), root_reads, sizeof(root_reads) / sizeof(root_reads[0])) == 0);
    CHECK(check_reads(edu_proc, root_reads, sizeof(root_reads) / sizeof(root_reads[0])) == 0);
    CHECK(exited_with(in_child(as_user, reinterpret_cast<void *>(user_config_reads)), 0));
    return 0;
}

// Root writes the command register through either file and reads the
// change back through the other.
int config_writes()
{
    CHECK(sysfs_ready() && proc_ready());
    long sfd = sys_open(at(edu, "config"), O_RDWR);
    long pfd = sys_open(edu_proc, O_RDWR);
    CHECK(sfd >= 0 && pfd >= 0);
    u8 cmd[2], back[2];
    CHECK(pread((int)sfd, cmd, 2, 4) == 2);
    // SERR# reporting: a bit edu keeps and that changes nothing here.
    u8 flipped[2] = {cmd[0], (u8)(cmd[1] ^ 0x01)};
    CHECK(pwrite((int)sfd, flipped, 2, 4) == 2);
    CHECK(pread((int)pfd, back, 2, 4) == 2);
    CHECK(back[0] == flipped[0] && back[1] == flipped[1]);
    CHECK(pwrite((int)pfd, cmd, 2, 4) == 2);
    CHECK(pread((int)sfd, back, 2, 4) == 2);
    CHECK(back[0] == cmd[0] && back[1] == cmd[1]);
    // Nothing is written past the end.
    CHECK(pwrite((int)sfd, cmd, 2, 256) == 0);
    sys_close((int)sfd);
    sys_close((int)pfd);
    return 0;
}

// ---- the text files
int identity_files()
{
    CHECK(sysfs_ready() && read_root_config());
    CHECK(file_is(at(edu, "vendor"), "0x1234\n"));
    CHECK(file_is(at(edu, "device"), "0x11e8\n"));
    CHECK(file_is(at(edu_behind, "vendor"), "0x1234\n"));
    // class and modalias agree with the header's bytes.
    char want[128];
    char *p = want;
    const char *hex = "0123456789abcdef";
    const char *HEX = "0123456789ABCDEF";
    memcpy(p, "0x", 2);
    p += 2;
    for (int i = 11; i >= 9; i--) {
        *p++ = hex[cfg_root[i] >> 4];
        *p++ = hex[cfg_root[i] & 15];
    }
    *p++ = '\n';
    *p = 0;
    CHECK(file_is(at(edu, "class"), want));

    auto put16 = [&](char *&q, unsigned v) {
        for (int s = 28; s >= 0; s -= 4)
            *q++ = HEX[(v >> s) & 15];
    };
    p = want;
    memcpy(p, "pci:v", 5);
    p += 5;
    put16(p, cfg_root[0] | cfg_root[1] << 8);
    *p++ = 'd';
    put16(p, cfg_root[2] | cfg_root[3] << 8);
    memcpy(p, "sv", 2);
    p += 2;
    put16(p, cfg_root[0x2c] | cfg_root[0x2d] << 8);
    memcpy(p, "sd", 2);
    p += 2;
    put16(p, cfg_root[0x2e] | cfg_root[0x2f] << 8);
    const char *tags[] = {"bc", "sc", "i"};
    for (int i = 0; i < 3; i++) {
        size_t tl = strlen(tags[i]);
        memcpy(p, tags[i], tl);
        p += tl;
        u8 b = cfg_root[11 - i];
        *p++ = HEX[b >> 4];
        *p++ = HEX[b & 15];
    }
    *p++ = '\n';
    *p = 0;
    CHECK(file_is(at(edu, "modalias"), want));

    // The interrupt line the firmware wrote, in decimal.
    char irq[8];
    utoa(cfg_root[0x3c], irq);
    size_t il = strlen(irq);
    irq[il] = '\n';
    irq[il + 1] = 0;
    CHECK(file_is(at(edu, "irq"), irq));
    return 0;
}

// Thirteen resources for an endpoint, seventeen for a bridge (its four
// windows); edu's BAR 0 is 1 MiB of memory.
int resource_files()
{
    CHECK(sysfs_ready());
    CHECK(read_file(at(edu, "resource"), text, sizeof(text)) > 0);
    CHECK(count_lines(text) == 13);
    const char *end;
    unsigned long long start = parse_hex(text, &end);
    unsigned long long last = parse_hex(end, &end);
    unsigned long long flags = parse_hex(end, &end);
    CHECK(start != 0 && last - start + 1 == EDU_BAR0_SIZE);
    CHECK(flags & 0x200);
    CHECK(read_file(at(bridge, "resource"), text, sizeof(text)) > 0);
    CHECK(count_lines(text) == 17);
    CHECK(read_file(at(edu_behind, "resource"), text, sizeof(text)) > 0);
    CHECK(count_lines(text) == 13);
    return 0;
}

// The controls: an ordinary user cannot open them for writing; root
// without the administration capability may open "enabled" but not use
// it.
int controls_as_user()
{
    CHECK(sys_open(at(edu, "enabled"), O_WRONLY) == -EACCES);
    CHECK(sys_open(at(edu, "remove"), O_WRONLY) == -EACCES);
    CHECK(sys_open(at(edu, "rescan"), O_WRONLY) == -EACCES);
    return 0;
}

int controls_without_admin()
{
    if (!keep_caps_except(CAP_SYS_ADMIN_BIT))
        return 91;
    CHECK(write_text_file(at(edu, "enabled"), "1") == -EPERM);
    CHECK(write_text_file(at(edu, "enabled"), "0") == -EPERM);
    return 0;
}

int privileged_controls()
{
    CHECK(sysfs_ready());
    CHECK(exited_with(in_child(as_user, reinterpret_cast<void *>(controls_as_user)), 0));
    CHECK(exited_with(in_child([](void *) { return controls_without_admin(); }), 0));
    // Root: enable counts up and back; disabling what is not enabled is
    // an I/O error; text that is no number is refused.
    long long before = read_number_file(at(edu, "enabled"));
    CHECK(before >= 0);
    CHECK(write_text_file(at(edu, "enabled"), "1") == 1);
    CHECK(read_number_file(at(edu, "enabled")) == before + 1);
    CHECK(write_text_file(at(edu, "enabled"), "0") == 1);
    CHECK(read_number_file(at(edu, "enabled")) == before);
    if (before == 0)
        CHECK(write_text_file(at(edu, "enabled"), "0") == -EIO);
    CHECK(write_text_file(at(edu, "enabled"), "yes") == -EINVAL);
    CHECK(write_text_file(at(edu, "remove"), "x") == -EINVAL);
    // Zero removes nothing.
    CHECK(write_text_file(at(edu, "remove"), "0") == 1);
    CHECK(file_is(at(edu, "vendor"), "0x1234\n"));
    return 0;
}

// ---- BAR 0 of edu mapped through its resource file
int resource_mmap()
{
    CHECK(sysfs_ready());
    CHECK(write_text_file(at(edu, "enabled"), "1") == 1);
    long fd = sys_open(at(edu, "resource0"), O_RDWR);
    CHECK(fd >= 0);
    volatile u32 *regs = (volatile u32 *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    CHECK((unsigned long)regs < 0xfffff000ul);
    CHECK(regs[0] == EDU_IDENT);
    // The liveness register answers the complement of what is written.
    regs[1] = 0x12345678;
    CHECK(regs[1] == ~0x12345678u);
    CHECK(sys_munmap((void *)regs, 4096) == 0);
    // The last page fits; one page past the end does not, nor two pages
    // that start on the last.
    long last = (long)(EDU_BAR0_SIZE >> 12) - 1;
    void *p = sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd, last);
    CHECK((unsigned long)p < 0xfffff000ul);
    CHECK(sys_munmap(p, 4096) == 0);
    CHECK((long)sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd, last + 1) == -EINVAL);
    CHECK((long)sys_mmap(nullptr, 8192, PROT_READ, MAP_SHARED, (int)fd, last) == -EINVAL);
    sys_close((int)fd);
    CHECK(write_text_file(at(edu, "enabled"), "0") == 1);
    // No write-combining file for a BAR that is not prefetchable.
    CHECK(sys_open(at(edu, "resource0_wc"), O_RDONLY) == -ENOENT);
    return 0;
}

// The BARs of a function as its resource file lists them.
struct bar {
    unsigned long long start, len, flags;
};

int read_bars(const char *dir, bar *bars)
{
    if (read_file(at(dir, "resource"), text, sizeof(text)) <= 0)
        return -1;
    const char *p = text;
    for (int i = 0; i < 6; i++) {
        bars[i].start = parse_hex(p, &p);
        unsigned long long end = parse_hex(p, &p);
        bars[i].flags = parse_hex(p, &p);
        bars[i].len = end > bars[i].start ? end - bars[i].start + 1 : 0;
    }
    return 0;
}

constexpr unsigned long long RES_IO = 0x100, RES_PREFETCH = 0x2000;

// pci-testdev: its port BAR is read through the file a byte, a word or a
// dword at a time; its prefetchable BAR has a write-combining file too.
int resource_files_by_kind()
{
    CHECK(sysfs_ready());
    bar bars[6];
    CHECK(read_bars(testdev, bars) == 0);
    int io = -1, pref = -1;
    for (int i = 0; i < 6; i++) {
        if (io < 0 && bars[i].len && (bars[i].flags & RES_IO))
            io = i;
        if (pref < 0 && bars[i].len && (bars[i].flags & RES_PREFETCH))
            pref = i;
    }
    CHECK(io >= 0 && pref >= 0);
    CHECK(bars[pref].len == 0x200000);

    char name[16] = "resource0";
    name[8] = (char)('0' + io);
    long fd = sys_open(at(testdev, name), O_RDWR);
    CHECK(fd >= 0);
    u8 b[8];
    long len = (long)bars[io].len;
    struct {
        long off;
        size_t count;
        long want;
    } rows[] = {
        {0, 4, 4}, {0, 2, 2}, {1, 1, 1}, {0, 3, -EINVAL}, {0, 8, -EINVAL}, {len - 2, 4, 2}, {len, 1, 0},
    };
    for (auto &r : rows) {
        long got = pread((int)fd, b, r.count, r.off);
        if (got != r.want)
            print_num("pci: port read at ", r.off);
        CHECK(got == r.want);
    }
    // Port space cannot be mapped.
    CHECK((long)sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd, 0) == -EINVAL);
    sys_close((int)fd);

    for (int i = 0; i < 6; i++) {
        char wc[16] = "resource0_wc";
        wc[8] = (char)('0' + i);
        long want = bars[i].len && (bars[i].flags & RES_PREFETCH) ? 0 : -ENOENT;
        fd = sys_open(at(testdev, wc), O_RDONLY);
        CHECK((fd >= 0 ? 0 : fd) == want);
        if (fd >= 0)
            sys_close((int)fd);
        wc[9] = 0;
        fd = sys_open(at(testdev, wc), O_RDONLY);
        CHECK((fd >= 0 ? 0 : fd) == (bars[i].len ? 0 : -ENOENT));
        if (fd >= 0)
            sys_close((int)fd);
    }
    // The whole of the large BAR maps write-combined.
    name[8] = (char)('0' + pref);
    memcpy(name + 9, "_wc", 4);
    fd = sys_open(at(testdev, name), O_RDWR);
    CHECK(fd >= 0);
    void *p = sys_mmap(nullptr, 0x200000, PROT_READ, MAP_SHARED, (int)fd, 0);
    CHECK((unsigned long)p < 0xfffff000ul);
    CHECK(sys_munmap(p, 0x200000) == 0);
    sys_close((int)fd);
    return 0;
}

// ---- /proc/bus/pci
// The devices line of 00:04.0, its fields split at tabs.
int devices_fields(char **fields, int max)
{
    if (read_file("/proc/bus/pci/devices", text, sizeof(text)) <= 0)
        return -1;
    for (char *line = text; *line;) {
        char *eol = line;
        while (*eol && *eol != '\n')
            eol++;
        if (memcmp(line, "0020\t", 5) == 0) {
            *eol = 0;
            int n = 0;
            for (char *f = line; n < max;) {
                fields[n++] = f;
                while (*f && *f != '\t')
                    f++;
                if (!*f)
                    break;
                *f++ = 0;
            }
            return n;
        }
        line = *eol ? eol + 1 : eol;
    }
    return -2;
}

int count_dir_entries(const char *path)
{
    long fd = sys_open(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return -1;
    char buf[4096];
    int n = 0;
    long got;
    while ((got = sys(__NR_getdents64, fd, L(buf), sizeof(buf))) > 0) {
        for (long off = 0; off < got;) {
            unsigned short reclen = *(unsigned short *)(buf + off + 16);
            const char *name = buf + off + 19;
            if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))))
                n++;
            off += reclen;
        }
    }
    sys_close((int)fd);
    return n;
}

int proc_devices()
{
    CHECK(sysfs_ready() && proc_ready());
    // One line per function sysfs knows.
    CHECK(read_file("/proc/bus/pci/devices", text, sizeof(text)) > 0);
    int lines = count_lines(text);
    CHECK(lines > 8);
    CHECK(lines == count_dir_entries("/tmp/sys/bus/pci/devices"));

    // Bus and devfn, IDs, IRQ, seven starts, seven sizes, and the driver
    // (none here).
    char *f[19];
    CHECK(devices_fields(f, 19) == 18);
    CHECK(streq(f[1], "123411e8") && streq(f[17], ""));
    // BAR 0: its start with the low flag bits, and 1 MiB; BAR 3 is empty
    // in both columns.
    CHECK(read_file(at(edu, "resource"), text + 8192, 4096) > 0);
    const char *end;
    unsigned long long start = parse_hex(text + 8192, &end);
    parse_hex(end, &end);
    unsigned long long flags = parse_hex(end, &end);
    CHECK(strlen(f[3]) == 16);
    CHECK(parse_hex(f[3]) == (start | (flags & 0xf)));
    CHECK(parse_hex(f[10]) == EDU_BAR0_SIZE);
    CHECK(parse_hex(f[6]) == 0 && parse_hex(f[13]) == 0);
    return 0;
}

int proc_map_as_user()
{
    long fd = sys_open(edu_proc, O_RDONLY);
    CHECK(fd >= 0);
    CHECK(ioctl((int)fd, PCIIOC_MMAP_IS_MEM, 0) == 0);
    CHECK(read_file(at(edu, "resource"), text, sizeof(text)) > 0);
    long pg = (long)(parse_hex(text) >> 12);
    CHECK((long)sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd, pg) == -EPERM);
    sys_close((int)fd);
    return 0;
}

int proc_function_file()
{
    CHECK(sysfs_ready() && proc_ready());
    long fd = sys_open(edu_proc, O_RDWR);
    CHECK(fd >= 0);
    // Seeking: the file is the 256 bytes of configuration space.
    CHECK(lseek((int)fd, 0, SEEK_END_) == 256);
    CHECK(lseek((int)fd, 8, SEEK_SET_) == 8);
    u8 b[4];
    CHECK(sys_read((int)fd, b, 4) == 4);
    CHECK(lseek((int)fd, 0, 1) == 12);
    CHECK(read_root_config() && memcmp(b, cfg_root + 8, 4) == 0);
    CHECK(lseek((int)fd, 257, SEEK_SET_) == -EINVAL);
    CHECK(lseek((int)fd, -1, SEEK_SET_) == -EINVAL);

    // The ioctls: domain 0, the mapping kind, write-combining; anything
    // else is refused.
    CHECK(ioctl((int)fd, PCIIOC_CONTROLLER, 0) == 0);
    CHECK(ioctl((int)fd, PCIIOC_WRITE_COMBINE, 0) == 0);
    CHECK(ioctl((int)fd, PCIIOC_BASE | 4, 0) == -EINVAL);
    CHECK(ioctl((int)fd, 0x5401, 0) == -EINVAL);

    // Mapping by bus address: port space cannot be mapped, memory can.
    CHECK(write_text_file(at(edu, "enabled"), "1") == 1);
    CHECK(read_file(at(edu, "resource"), text, sizeof(text)) > 0);
    long pg = (long)(parse_hex(text) >> 12);
    CHECK((long)sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd, pg) == -EINVAL);
    CHECK(ioctl((int)fd, PCIIOC_MMAP_IS_MEM, 0) == 0);
    volatile u32 *regs = (volatile u32 *)sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd, pg);
    CHECK((unsigned long)regs < 0xfffff000ul);
    CHECK(regs[0] == EDU_IDENT);
    CHECK(sys_munmap((void *)regs, 4096) == 0);
    // Write-combining (the processor has the attribute table) maps too.
    CHECK(ioctl((int)fd, PCIIOC_WRITE_COMBINE, 1) == 0);
    regs = (volatile u32 *)sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd, pg);
    CHECK((unsigned long)regs < 0xfffff000ul);
    CHECK(regs[0] == EDU_IDENT);
    CHECK(sys_munmap((void *)regs, 4096) == 0);
    CHECK(ioctl((int)fd, PCIIOC_WRITE_COMBINE, 0) == 0);
    // Back to port space: refused again.
    CHECK(ioctl((int)fd, PCIIOC_MMAP_IS_IO, 0) == 0);
    CHECK((long)sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd, pg) == -EINVAL);
    CHECK(ioctl((int)fd, PCIIOC_MMAP_IS_MEM, 0) == 0);
    // One page past the end of the BAR fits no BAR.
    CHECK((long)sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)fd, pg + (long)(EDU_BAR0_SIZE >> 12)) ==
          -ENODEV);
    sys_close((int)fd);
    CHECK(write_text_file(at(edu, "enabled"), "0") == 1);

    CHECK(exited_with(in_child(as_user, reinterpret_cast<void *>(proc_map_as_user)), 0));
    // The bridge's secondary bus has a directory of its own.
    CHECK(read_file("/proc/bus/pci/01/03.0", text, sizeof(text)) == 256);
    return 0;
}

// ---- expansion ROMs
// The whole of a ROM through its file: the byte count, or the error.
long read_rom(const char *dir, u8 *buf, size_t size)
{
    long fd = sys_open(at(dir, "rom"), O_RDWR);
    if (fd < 0)
        return fd;
    long total = 0, got = 0;
    if (sys_write((int)fd, "1", 1) != 1)
        total = -1000;
    while (total >= 0 && (size_t)total < size && (got = pread((int)fd, buf + total, size - (size_t)total, total)) > 0)
        total += got;
    if (got < 0)
        total = got;
    sys_close((int)fd);
    return total;
}

struct rom_case {
    const char *dir;
    long want; // bytes the chain covers, or the error
};

// Each ROM is 2 KiB; the good chain is two images of 512 bytes.  A lying
// second image ends the chain after the first; one that runs past the
// BAR is cut at its end; a first image of no length leaves nothing.
const rom_case rom_cases[] = {
    {"/tmp/sys/bus/pci/devices/0000:00:08.0/", 1024}, {"/tmp/sys/bus/pci/devices/0000:00:09.0/", 512},
    {"/tmp/sys/bus/pci/devices/0000:00:0a.0/", 512},  {"/tmp/sys/bus/pci/devices/0000:00:0b.0/", 512},
    {"/tmp/sys/bus/pci/devices/0000:00:0c.0/", 2048}, {"/tmp/sys/bus/pci/devices/0000:00:0d.0/", -EIO},
};

int rom_files()
{
    CHECK(sysfs_ready());
    const char *good = rom_cases[0].dir;
    // A function without a ROM has no file.
    CHECK(sys_open(at(edu, "rom"), O_RDONLY) == -ENOENT);
    // Reads are refused until "1" is written, and again after "0\n".
    long fd = sys_open(at(good, "rom"), O_RDWR);
    CHECK(fd >= 0);
    u8 buf[4096];
    CHECK(pread((int)fd, buf, 16, 0) == -EINVAL);
    CHECK(sys_write((int)fd, "1", 1) == 1);
    CHECK(pread((int)fd, buf, 64, 0) == 64);
    CHECK(buf[0] == 0x55 && buf[1] == 0xaa && memcmp(buf + 0x1c, "PCIR", 4) == 0);
    CHECK(pwrite((int)fd, "0\n", 2, 0) == 2);
    CHECK(pread((int)fd, buf, 16, 0) == -EINVAL);
    sys_close((int)fd);

    for (const rom_case &c : rom_cases) {
        memset(buf, 0, sizeof(buf));
        long got = read_rom(c.dir, buf, sizeof(buf));
        if (got != c.want) {
            print("pci: rom of ");
            print(c.dir);
            print_num(" reads ", got);
        }
        CHECK(got == c.want);
        // Every image that counts starts where the chain says.
        CHECK(got <= 0 || (buf[0] == 0x55 && buf[1] == 0xaa));
        CHECK(got < 1024 || (buf[512] == 0x55 && buf[513] == 0xaa));
    }
    return 0;
}

int rom_as_user()
{
    CHECK(sys_open(at(rom_cases[0].dir, "rom"), O_RDONLY) == -EACCES);
    return 0;
}

int rom_unprivileged()
{
    CHECK(sysfs_ready());
    CHECK(exited_with(in_child(as_user, reinterpret_cast<void *>(rom_as_user)), 0));
    return 0;
}

int express_as_user()
{
    static u8 buf[4096];
    long fd = sys_open("/tmp/sys/bus/pci/devices/0000:02:00.0/config", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(pread((int)fd, buf, sizeof(buf), 0) == 64);
    CHECK(pread((int)fd, buf, 4, 0x100) == 0);
    sys_close((int)fd);
    return 0;
}

// The extended space of a PCI Express function: the whole of it for
// root, through both files; the standard header for anybody else.
int express_config()
{
    CHECK(sysfs_ready() && proc_ready());
    // The pc's host bridge (8086:1237) has no PCI Express below it.
    CHECK(read_file("/tmp/sys/bus/pci/devices/0000:00:00.0/device", text, sizeof(text)) > 0);
    if (streq(text, "0x1237\n"))
        return 0;
    CHECK(streq(text, "0x29c0\n"));
    static u8 sys_cfg[4096], proc_cfg[4096];
    long fd = sys_open("/tmp/sys/bus/pci/devices/0000:02:00.0/config", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(pread((int)fd, sys_cfg, sizeof(sys_cfg), 0) == 4096);
    sys_close((int)fd);
    fd = sys_open("/proc/bus/pci/02/00.0", O_RDONLY);
    CHECK(fd >= 0);
    CHECK(lseek((int)fd, 0, SEEK_END_) == 4096);
    CHECK(pread((int)fd, proc_cfg, sizeof(proc_cfg), 0) == 4096);
    sys_close((int)fd);
    CHECK(memcmp(sys_cfg, proc_cfg, 4096) == 0);
    // Intel's 82574, and an extended capability at 0x100.
    CHECK(sys_cfg[0] == 0x86 && sys_cfg[1] == 0x80 && sys_cfg[2] == 0xd3 && sys_cfg[3] == 0x10);
    CHECK((sys_cfg[0x100] | sys_cfg[0x101]) != 0);
    CHECK(exited_with(in_child(as_user, reinterpret_cast<void *>(express_as_user)), 0));
    return 0;
}

// Removing the bridge takes the function behind it, their files and the
// bus's /proc directory; rescanning the PCI bus type brings both back
// where the firmware had placed them.  Last: the functions' files are
// new ones afterwards.
int remove_and_rescan()
{
    CHECK(sysfs_ready() && proc_ready());
    static char bridge_res[2048], behind_res[2048];
    CHECK(read_file(at(bridge, "resource"), bridge_res, sizeof(bridge_res)) > 0);
    CHECK(read_file(at(edu_behind, "resource"), behind_res, sizeof(behind_res)) > 0);
    // A rescan of a bus with nothing new changes nothing.
    CHECK(write_text_file(at(edu, "rescan"), "1") == 1);
    CHECK(file_is(at(edu_behind, "vendor"), "0x1234\n"));

    CHECK(write_text_file(at(bridge, "remove"), "1") == 1);
    CHECK(sys_open(at(bridge, "vendor"), O_RDONLY) == -ENOENT);
    CHECK(sys_open(at(edu_behind, "vendor"), O_RDONLY) == -ENOENT);
    CHECK(sys_open("/proc/bus/pci/01", O_RDONLY | O_DIRECTORY) == -ENOENT);
    CHECK(sys_open("/proc/bus/pci/00/05.0", O_RDONLY) == -ENOENT);

    CHECK(write_text_file("/tmp/sys/bus/pci/rescan", "1") == 1);
    CHECK(file_is(at(bridge, "class"), "0x060400\n"));
    CHECK(file_is(at(edu_behind, "vendor"), "0x1234\n"));
    CHECK(file_is(at(bridge, "resource"), bridge_res));
    CHECK(file_is(at(edu_behind, "resource"), behind_res));
    CHECK(read_file("/proc/bus/pci/01/03.0", text, sizeof(text)) == 256);
    return 0;
}

} // namespace

CASES({"config_reads", config_reads}, {"config_writes", config_writes}, {"identity_files", identity_files},
      {"resource_files", resource_files}, {"privileged_controls", privileged_controls},
      {"resource_mmap", resource_mmap},
      {"resource_files_by_kind", resource_files_by_kind}, {"proc_devices", proc_devices}, {"proc_function_file", proc_function_file},
      {"rom_files", rom_files}, {"rom_unprivileged", rom_unprivileged},
      {"express_config", express_config},
      {"remove_and_rescan", remove_and_rescan})
