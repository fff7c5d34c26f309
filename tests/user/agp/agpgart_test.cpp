// /dev/agpgart from user space, on the software bus's AGP 3.0 bridge that
// the test module agp_swb_test puts there when loaded (4 MiB aperture,
// 1024 GATT entries, AGP 3.0 mode with request queue 32).  The first case
// loads the module; the others each open the device afresh, so every
// controller they make is torn down when the case's process ends.
#include "runtime/ulib.h"

#include <uapi/tovix/agpgart.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/sched.h>

namespace {

constexpr u32 kAperture = 4u << 20;
constexpr u32 kPages = kAperture / 4096;
constexpr u32 kBridgeId = 0x00a91b36; // device << 16 | vendor
// The bridge's status with the AGP 3 reserved bits cleared.
constexpr u32 kMode = 0x1f00020b;

long ioctl(int fd, unsigned int cmd, long arg = 0) { return sys(__NR_ioctl, fd, (long)cmd, arg); }

int open_agp() { return (int)sys_open("/dev/agpgart", O_RDWR); }

long map_err(void *p) { return ((long)p < 0 && (long)p > -4096) ? (long)p : 0; }

long allocate(int fd, u32 pages, u32 type, int *key)
{
    agp_allocate a = {-1, pages, type, 0};
    long r = ioctl(fd, AGPIOC_ALLOCATE, L(&a));
    *key = a.key;
    return r;
}

long bind(int fd, int key, s32 pg_start)
{
    agp_bind b = {key, pg_start};
    return ioctl(fd, AGPIOC_BIND, L(&b));
}

long unbind(int fd, int key)
{
    agp_unbind u = {key, 0};
    return ioctl(fd, AGPIOC_UNBIND, L(&u));
}

long reserve(int fd, s32 pid, u32 count, const agp_segment *segs)
{
    agp_region r = {pid, count, (u32)(unsigned long)segs};
    return ioctl(fd, AGPIOC_RESERVE, L(&r));
}

long info(int fd, agp_info *out) { return ioctl(fd, AGPIOC_INFO, L(out)); }

constexpr const char *kBridgeDir = "/tmp/sys/bus/pci/devices/0001:00:18.0";

// A dword of the bridge's configuration space, read through sysfs; -1 on failure.
long long bridge_config(int where)
{
    char path[96];
    join_into(path, sizeof path, kBridgeDir, "/config");
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    u32 v = 0;
    long r = sys(__NR_pread64, fd, L(&v), 4, where, 0);
    sys_close((int)fd);
    return r == 4 ? (long long)v : -1;
}

// The start of the bridge's BAR 0 from its sysfs resource file; 0 on failure.
unsigned long bar0_start()
{
    char path[96], text[256] = {};
    join_into(path, sizeof path, kBridgeDir, "/resource");
    if (read_file(path, text, sizeof text) <= 0 || !starts_with(text, "0x"))
        return 0;
    unsigned long v = 0;
    for (const char *c = text + 2; *c && *c != ' '; c++)
        v = v * 16 + (unsigned long)(*c <= '9' ? *c - '0' : (*c | 0x20) - 'a' + 10);
    return v;
}

bool misc_node_listed()
{
    long fd = sys_open("/tmp/sys/class/misc/agpgart/dev", O_RDONLY);
    if (fd < 0)
        return false;
    char buf[16] = {};
    sys_read((int)fd, buf, sizeof buf - 1);
    sys_close((int)fd);
    return starts_with(buf, "10:175");
}

// ---- cases

// Without a bridge there is no device; the module's bridge brings it.
int load_bridge()
{
    CHECK(sysfs_ready());
    CHECK(open_agp() < 0);
    CHECK(!misc_node_listed());
    long mod = sys_open("/lib/modules/3.16.0-9-vesk-686-pae/agp_swb_test.ko", O_RDONLY);
    CHECK(mod >= 0);
    CHECK(sys(__NR_finit_module, mod, L(""), 0) == 0);
    sys_close((int)mod);
    CHECK(misc_node_listed());
    int fd = open_agp();
    CHECK(fd >= 0);
    sys_close(fd);
    return 0;
}

// The command gate, the information record and the commands every file
// is refused.
int gate_and_info()
{
    int fd = open_agp();
    CHECK(fd >= 0);
    agp_info in;
    // No controller: everything but acquire is -EINVAL, unknown codes too.
    CHECK(info(fd, &in) == -EINVAL);
    CHECK(ioctl(fd, 0x4142) == -EINVAL);
    CHECK(ioctl(fd, AGPIOC_RELEASE) == -EINVAL);
    CHECK(ioctl(fd, AGPIOC_ACQUIRE) == 0);
    CHECK(ioctl(fd, AGPIOC_ACQUIRE) == -EBUSY);

    memset(&in, 0xff, sizeof in);
    CHECK(info(fd, &in) == 0);
    CHECK(in.version.major == 0 && in.version.minor == 103);
    CHECK(in.bridge_id == kBridgeId);
    CHECK(in.agp_mode == kMode);
    CHECK(in.aper_size == 4);
    CHECK(sysfs_ready());
    CHECK(in.aper_base == bar0_start() && in.aper_base != 0);
    CHECK(in.pg_total == in.pg_system && in.pg_total > 0);
    CHECK(info(fd, (agp_info *)8) == -EFAULT);

    CHECK(ioctl(fd, 0x4142) == -ENOTTY);
    CHECK(ioctl(fd, 0x800441ff) == -ENOTTY);
    agp_segment seg = {0, 1, AGP_PROT_READ};
    CHECK(ioctl(fd, AGPIOC_PROTECT, L(&seg)) == -EINVAL);
    char buf[8] = {};
    CHECK(sys_read(fd, buf, sizeof buf) == -EINVAL);
    CHECK(sys_write(fd, buf, sizeof buf) == -EINVAL);
    CHECK(sys(__NR_lseek, fd, 0, 0) == -ESPIPE);
    agp_setup mode = {0x1f000302};
    CHECK(ioctl(fd, AGPIOC_SETUP, L(&mode)) == 0);
    CHECK(bridge_config(0x48) == 0x1f000302); // the bridge's enable wrote it to AGPCMD
    CHECK(ioctl(fd, AGPIOC_SETUP, 8) == -EFAULT);

    CHECK(ioctl(fd, AGPIOC_RELEASE) == 0);
    CHECK(info(fd, &in) == -EINVAL);
    // The same process takes the bridge again.
    CHECK(ioctl(fd, AGPIOC_ACQUIRE) == 0);
    CHECK(info(fd, &in) == 0);
    sys_close(fd);
    return 0;
}

// Allocate, bind, map the whole aperture, unbind, deallocate, with the
// refusals each step has.
int allocate_bind_map()
{
    int fd = open_agp();
    CHECK(fd >= 0);
    // Mapping before the bridge is taken is refused.
    CHECK(map_err(sys_mmap(nullptr, kAperture, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == -EPERM);
    CHECK(ioctl(fd, AGPIOC_ACQUIRE) == 0);
    agp_info in;
    CHECK(info(fd, &in) == 0);
    u32 used = in.pg_used;

    int key = -1, other = -1, empty = -1;
    CHECK(allocate(fd, 4, 0, &key) == 0 && key >= 0);
    CHECK(allocate(fd, 2, 0, &other) == 0 && other >= 0 && other != key);
    CHECK(allocate(fd, 0, 0, &empty) == 0);
    CHECK(info(fd, &in) == 0 && in.pg_used == used + 6);
    int dummy;
    CHECK(allocate(fd, 1, 0x10000, &dummy) == -EINVAL);
    CHECK(allocate(fd, 1, 5, &dummy) == -ENOMEM);
    CHECK(allocate(fd, 0xffffffffu, 0, &dummy) == -ENOMEM);
    CHECK(ioctl(fd, AGPIOC_ALLOCATE, 8) == -EFAULT);

    // Where a block may go: never before the table, never past it.
    struct {
        s32 pg_start;
        long want;
    } binds[] = {
        {-1, -EINVAL}, {-4, -EINVAL}, {(s32)0x80000000, -EINVAL}, {(s32)kPages - 3, -EINVAL},
        {0x7fffffff, -EINVAL}, {(s32)kPages - 4, 0},
    };
    for (auto &b : binds) {
        CHECK(bind(fd, key, b.pg_start) == b.want);
    }
    CHECK(bind(fd, key, 0) == -EINVAL); // already bound
    CHECK(bind(fd, other, (s32)kPages - 5) == -EBUSY);
    CHECK(bind(fd, other, (s32)kPages - 6) == 0);
    CHECK(bind(fd, empty, 0) == 0);
    CHECK(bind(fd, 12345, 0) == -EINVAL); // no such key

    // The controller maps the whole aperture and nothing else.
    CHECK(map_err(sys_mmap(nullptr, kAperture - 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == -EINVAL);
    CHECK(map_err(sys_mmap(nullptr, kAperture + 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) == -EINVAL);
    void *p = sys_mmap(nullptr, kAperture, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(map_err(p) == 0);
    volatile u32 *w = (volatile u32 *)p;
    w[0] = 0x600dcafe;
    w[kAperture / 4 - 1] = 0x5eed1234;
    CHECK(w[0] == 0x600dcafe && w[kAperture / 4 - 1] == 0x5eed1234);
    CHECK(sys_munmap(p, kAperture) == 0);
    // A second mapping reaches the same bytes.
    p = sys_mmap(nullptr, kAperture, PROT_READ, MAP_SHARED, fd, 0);
    CHECK(map_err(p) == 0);
    CHECK(((volatile u32 *)p)[0] == 0x600dcafe && ((volatile u32 *)p)[kAperture / 4 - 1] == 0x5eed1234);
    sys_munmap(p, kAperture);

    CHECK(unbind(fd, key) == 0);
    CHECK(unbind(fd, key) == -EINVAL);
    CHECK(unbind(fd, 12345) == -EINVAL);
    CHECK(bind(fd, key, 0) == 0); // the freed entries take it again
    CHECK(ioctl(fd, AGPIOC_DEALLOCATE, key) == 0); // bound: unbound first
    CHECK(ioctl(fd, AGPIOC_DEALLOCATE, key) == -EINVAL);
    CHECK(ioctl(fd, AGPIOC_DEALLOCATE, other) == 0);
    CHECK(ioctl(fd, AGPIOC_DEALLOCATE, empty) == 0);
    CHECK(info(fd, &in) == 0 && in.pg_used == used);
    sys_close(fd);
    return 0;
}

// One controller at a time: another process's acquire is -EBUSY until the
// first releases; then it may take the bridge, and what it leaves behind
// goes when its file closes.
int acquire_child(void *)
{
    int fd = open_agp();
    if (fd < 0)
        return 10;
    long r = ioctl(fd, AGPIOC_ACQUIRE);
    if (r == -EBUSY)
        return 1;
    if (r == 0) {
        // Leaves a bound block behind: closing the file frees it.
        int key;
        if (allocate(fd, 3, 0, &key) != 0 || bind(fd, key, 0) != 0)
            return 11;
        return 2;
    }
    return 12;
}

int second_process_busy()
{
    int fd = open_agp();
    CHECK(fd >= 0);
    CHECK(ioctl(fd, AGPIOC_ACQUIRE) == 0);
    CHECK(exited_with(in_child(acquire_child), 1));
    agp_info in;
    CHECK(info(fd, &in) == 0);
    u32 used = in.pg_used;
    CHECK(ioctl(fd, AGPIOC_RELEASE) == 0);
    CHECK(exited_with(in_child(acquire_child), 2));
    // The child's controller went with its file, and its block with it:
    // the pages are back and the entries free.
    CHECK(ioctl(fd, AGPIOC_ACQUIRE) == 0);
    CHECK(info(fd, &in) == 0 && in.pg_used == used);
    int key;
    CHECK(allocate(fd, 3, 0, &key) == 0);
    CHECK(bind(fd, key, 0) == 0);
    sys_close(fd);
    return 0;
}

// A thread of the controller's process: its own file cannot take the
// bridge (a controller is current) nor command it (it is not the
// controller's file), while the controller's file works in its hands.
struct thread_arg {
    int controller_fd;
    long own_acquire, own_info, shared_info;
};

int thread_body(void *a)
{
    auto *t = (thread_arg *)a;
    int fd = open_agp();
    agp_info in;
    t->own_acquire = ioctl(fd, AGPIOC_ACQUIRE);
    t->own_info = info(fd, &in);
    t->shared_info = info(t->controller_fd, &in);
    sys_close(fd);
    return 0;
}

int thread_of_controller()
{
    static char stack[16384];
    int fd = open_agp();
    CHECK(fd >= 0);
    CHECK(ioctl(fd, AGPIOC_ACQUIRE) == 0);
    thread_arg arg = {fd, 1, 1, 1};
    volatile u32 tid = 1;
    CHECK(spawn_thread(thread_body, &arg, stack, sizeof stack, CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID, &tid) > 0);
    while (tid != 0)
        sys_nanosleep(0, 1000000);
    CHECK(arg.own_acquire == -EBUSY);
    CHECK(arg.own_info == -EPERM);
    CHECK(arg.shared_info == 0);
    sys_close(fd);
    return 0;
}

// Reserve: segment counts at and past the limits, and removing a client.
agp_segment many[16384];

int reserve_limits()
{
    int fd = open_agp();
    CHECK(fd >= 0);
    CHECK(ioctl(fd, AGPIOC_ACQUIRE) == 0);
    for (u32 i = 0; i < 16384; i++)
        many[i] = {(s32)(i % kPages), 1, AGP_PROT_READ};
    const s32 pid = 424242;
    CHECK(reserve(fd, pid, 16383, many) == 0);
    CHECK(reserve(fd, pid, 16384, many) == -EINVAL);
    CHECK(reserve(fd, pid, 0x15555555, many) == -EFAULT);
    CHECK(reserve(fd, pid, 0xffffffffu, many) == -EFAULT);
    CHECK(reserve(fd, pid, 2, (agp_segment *)8) == -EFAULT);
    CHECK(ioctl(fd, AGPIOC_RESERVE, 8) == -EFAULT);
    CHECK(reserve(fd, pid, 1, many) == 0);  // replaces the 16383
    CHECK(reserve(fd, pid, 0, nullptr) == 0); // removes the client
    CHECK(reserve(fd, pid, 0, nullptr) == 0); // none left: nothing to do
    sys_close(fd);
    return 0;
}

// A client maps the segment it was granted, sees what the controller
// wrote through the whole aperture and writes back; other ranges, other
// protections and a page offset that wraps in 32 bits are refused.
struct client_arg {
    int ready[2];
    int done[2];
};

int client_child(void *a)
{
    auto *arg = (client_arg *)a;
    char c;
    if (sys_read(arg->ready[0], &c, 1) != 1)
        return 20;
    int fd = open_agp();
    if (fd < 0)
        return 21;
    const int rw = PROT_READ | PROT_WRITE;
    // Not granted: another start, another length, another protection.
    if (map_err(sys_mmap(nullptr, 2 * 4096, rw, MAP_SHARED, fd, 9)) != -EINVAL)
        return 22;
    if (map_err(sys_mmap(nullptr, 3 * 4096, rw, MAP_SHARED, fd, 8)) != -EINVAL)
        return 23;
    if (map_err(sys_mmap(nullptr, 2 * 4096, PROT_READ, MAP_SHARED, fd, 8)) != -EINVAL)
        return 24;
    // Granted, but the end lies past the aperture: 0xFFFFF pages is
    // 0xFFFFF000 bytes, whose end wraps to 0 in 32 bits.
    if (map_err(sys_mmap(nullptr, 4096, rw, MAP_SHARED, fd, 0xfffff)) != -EINVAL)
        return 25;
    if (map_err(sys_mmap(nullptr, 4096, rw, MAP_SHARED, fd, kPages)) != -EINVAL)
        return 26;
    // The client's commands are the controller's only.
    if (ioctl(fd, AGPIOC_ACQUIRE) != -EBUSY)
        return 27;
    agp_info in;
    if (info(fd, &in) != -EPERM)
        return 28;
    void *p = sys_mmap(nullptr, 2 * 4096, rw, MAP_SHARED, fd, 8);
    if (map_err(p))
        return 29;
    volatile u32 *w = (volatile u32 *)p;
    if (w[0] != 0xc0ffee00 || w[1024 + 5] != 0xc0ffee01)
        return 30;
    w[7] = 0xfeedf00d;
    sys_munmap(p, 2 * 4096);
    sys_close(fd);
    sys_write(arg->done[1], "x", 1);
    return 0;
}

int client_segments()
{
    int fd = open_agp();
    CHECK(fd >= 0);
    CHECK(ioctl(fd, AGPIOC_ACQUIRE) == 0);
    int key;
    CHECK(allocate(fd, 2, 0, &key) == 0);
    CHECK(bind(fd, key, 8) == 0);
    void *p = sys_mmap(nullptr, kAperture, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    CHECK(map_err(p) == 0);
    volatile u32 *ap = (volatile u32 *)p;
    ap[8 * 1024] = 0xc0ffee00;
    ap[9 * 1024 + 5] = 0xc0ffee01;
    ap[8 * 1024 + 7] = 0;

    client_arg arg;
    CHECK(sys(__NR_pipe, L(arg.ready)) == 0 && sys(__NR_pipe, L(arg.done)) == 0);
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0)
        sys(__NR_exit, client_child(&arg));
    const int rw = AGP_PROT_READ | AGP_PROT_WRITE;
    agp_segment segs[] = {{8, 2, rw}, {0xfffff, 1, rw}, {(s32)kPages, 1, rw}};
    CHECK(reserve(fd, (s32)pid, 3, segs) == 0);
    sys_write(arg.ready[1], "x", 1);
    int st;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    CHECK(exited_with(st, 0));
    char c;
    CHECK(sys_read(arg.done[0], &c, 1) == 1);
    CHECK(ap[8 * 1024 + 7] == 0xfeedf00d);
    sys_munmap(p, kAperture);
    sys_close(fd);
    return 0;
}

// Taking the bridge needs the raw-I/O capability.
int unprivileged_child(void *)
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 40;
    int fd = open_agp();
    if (fd < 0)
        return 41;
    if (ioctl(fd, AGPIOC_ACQUIRE) != -EPERM)
        return 42;
    agp_info in;
    if (info(fd, &in) != -EINVAL)
        return 43;
    sys_close(fd);
    return 0;
}

int acquire_needs_rawio()
{
    CHECK(exited_with(in_child(unprivileged_child), 0));
    return 0;
}

// None of the above left a warning or an oops behind.
int log_clean()
{
    CHECK(!kernel_log_warned());
    return 0;
}

} // namespace

CASES({"load_bridge", load_bridge}, {"gate_and_info", gate_and_info}, {"allocate_bind_map", allocate_bind_map},
      {"second_process_busy", second_process_busy}, {"thread_of_controller", thread_of_controller}, {"reserve_limits", reserve_limits},
      {"client_segments", client_segments}, {"acquire_needs_rawio", acquire_needs_rawio},
      {"log_clean", log_clean})
