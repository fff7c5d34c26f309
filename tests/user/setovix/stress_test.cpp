// The module under load at four CPUs: a loader pinned to CPU 0 loads the
// test policy again and again and commits the boolean stress_flip to its
// other value after each load, while three workers pinned to CPUs 1-3,
// confined to stress_t, run a fixed number of rounds of opening and
// reading their files, fork and exec, signals to one another and
// datagrams on lo (Unix and UDP).  policy/setovix/test/stress.tp grants
// every one of those permissions in both states of the boolean, each by a
// different rule, so any refusal is the module's fault: a decision taken
// against a half-loaded policy, a half-committed boolean, a cache entry of
// the wrong generation, a SID lost in the reload, or a new SID (a domain
// entered, a file labelled) refused while a reload copies the SID table:
// the workers take their domain and first file just as the first load
// runs, and their exec children a domain by transition.  The loader goes on
// until the workers are done and scans the kernel log as it goes; at the
// end the status page must count each of its loads and commits.
#include "../runtime/ulib.h"
#include "../ipv4/inet_client.h"
#include "stxp.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/signal.h>
#include <uapi/tovix/socket.h>

using namespace inet_client;

namespace {

constexpr int WORKERS = 3;
constexpr int ROUNDS = 1000;
constexpr const char *SELF = "/bin/t_stx_stress";
constexpr const char *CHILD_ARG = "--stress-child";
#define FS "/sys/fs/setovix/"

// What the processes share: the workers' pids, the start flag, how many
// workers are in their domain and how many finished their rounds.
struct shared_state {
    long pid[WORKERS];
    int go;
    int ready;
    int done;
};
shared_state *shared;

long pin(int cpu)
{
    u32 mask = 1u << cpu;
    return sys(__NR_sched_setaffinity, 0, sizeof(mask), L(&mask));
}

// One line per refusal (the workers print at once).
void print_failure(int worker, int round, const char *op, long rc)
{
    char w[16], r[16], e[16], line[160];
    e[0] = '-';
    utoa((unsigned long)(rc < 0 ? -rc : rc), e + (rc < 0));
    size_t n = strlen(join_into(line, sizeof line, "t_stx_stress: worker ", utoa((unsigned long)worker, w), " round "));
    n += strlen(join_into(line + n, sizeof line - n, utoa((unsigned long)round, r), op, ": "));
    join_into(line + n, sizeof line - n, e, "\n");
    print(line);
}

// ---- the workers' operations: each returns 0 or the failing call's result

// Open, write, read back and close the worker's own file (a stress_file_t
// file by the transition on tmpfs).
long op_file(int worker)
{
    char path[32];
    char digit[2] = {(char)('0' + worker), '\0'};
    join_into(path, sizeof(path), "/tmp/stress.", digit);
    long fd = sys_open(path, O_RDWR);
    if (fd < 0)
        return fd;
    char out[16] = "round data", in[16] = {};
    long rc = sys(__NR_pwrite64, fd, L(out), sizeof(out), 0, 0);
    if (rc == (long)sizeof(out))
        rc = sys(__NR_pread64, fd, L(in), sizeof(in), 0, 0);
    sys_close((int)fd);
    if (rc != (long)sizeof(in))
        return rc < 0 ? rc : -EIO;
    return memcmp(in, out, sizeof(in)) == 0 ? 0 : -EIO;
}

// Create a file, which takes its label from a transition the policy
// computes now, check that label and remove the file again.
long op_new_file(int worker)
{
    char path[32];
    char digit[2] = {(char)('0' + worker), '\0'};
    join_into(path, sizeof(path), "/tmp/new.", digit);
    long fd = sys_open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0)
        return fd;
    char label[96] = {};
    long n = sys(__NR_fgetxattr, fd, L("security.setovix"), L(label), sizeof(label) - 1);
    sys_close((int)fd);
    long rc = sys_unlink(path);
    if (n < 0)
        return n;
    // The stored label ends with its NUL.
    const char *want = "system_u:object_r:stress_file_t";
    if (n != (long)strlen(want) + 1 || !streq(label, want)) {
        print("t_stx_stress: a new file is labelled ");
        print(label);
        print("\n");
        return -EBADMSG;
    }
    return rc;
}

// Read the program's own image (a file of the archive).
long op_read_image(int)
{
    long fd = sys_open(SELF, O_RDONLY);
    if (fd < 0)
        return fd;
    char buf[512];
    long rc = sys_read((int)fd, buf, sizeof(buf));
    sys_close((int)fd);
    return rc == (long)sizeof(buf) ? 0 : (rc < 0 ? rc : -EIO);
}

// Fork, and exec this program in the child, which enters stress_child_t
// by the policy's transition, checks it is there and exits.
long op_exec(int)
{
    const char *argv[] = {SELF, CHILD_ARG, nullptr};
    const char *envp[] = {nullptr};
    int status = run_program(SELF, argv, envp);
    if (status < 0)
        return status;
    if (exited_with(status, 0))
        return 0;
    // run_program reports a refused exec as 200 + its errno; the child's
    // own failures are small codes.
    if (exited(status) && exit_code(status) > 200)
        return -(exit_code(status) - 200);
    return exited(status) ? -1000 - exit_code(status) : -ECHILD;
}

// SIGUSR1 (ignored by every worker) and the null signal to the next worker.
long op_signal(int worker)
{
    long target = shared->pid[(worker + 1) % WORKERS];
    long rc = sys_kill((int)target, SIGUSR1);
    return rc < 0 ? rc : sys_kill((int)target, 0);
}

// A datagram through a Unix socket pair.
long op_unix(int)
{
    int sv[2];
    long args[4] = {AF_UNIX, SOCK_DGRAM, 0, L(sv)};
    long rc = socketcall(SYS_SOCKETPAIR, args);
    if (rc < 0)
        return rc;
    char out[8] = "unix", in[8] = {};
    long sargs[4] = {sv[0], L(out), sizeof(out), 0};
    rc = socketcall(SYS_SEND, sargs);
    if (rc == (long)sizeof(out)) {
        long rargs[4] = {sv[1], L(in), sizeof(in), 0};
        rc = socketcall(SYS_RECV, rargs);
    }
    sys_close(sv[0]);
    sys_close(sv[1]);
    if (rc != (long)sizeof(in))
        return rc < 0 ? rc : -EIO;
    return memcmp(in, out, sizeof(in)) == 0 ? 0 : -EIO;
}

// A UDP datagram to the socket's own address on lo.
long op_udp(int)
{
    int fd = inet_socket(SOCK_DGRAM, 0);
    if (fd < 0)
        return fd;
    struct sockaddr_in a = to_addr(LOOPBACK);
    int alen = sizeof(a);
    long bargs[3] = {fd, L(&a), sizeof(a)};
    long rc = socketcall(SYS_BIND, bargs);
    long nargs[3] = {fd, L(&a), L(&alen)};
    if (rc == 0)
        rc = socketcall(SYS_GETSOCKNAME, nargs);
    char out[8] = "udp", in[8] = {};
    if (rc == 0) {
        long sargs[6] = {fd, L(out), sizeof(out), 0, L(&a), sizeof(a)};
        rc = socketcall(SYS_SENDTO, sargs);
    }
    if (rc == (long)sizeof(out))
        rc = recv_from(fd, in, sizeof(in), 0);
    sys_close(fd);
    if (rc != (long)sizeof(in))
        return rc < 0 ? rc : -EIO;
    return memcmp(in, out, sizeof(in)) == 0 ? 0 : -EIO;
}

struct op {
    const char *name;
    long (*fn)(int worker);
};
const op OPS[] = {
    {" open+read+close", op_file}, {" create+label+unlink", op_new_file}, {" read image", op_read_image}, {" fork+exec", op_exec},
    {" signal", op_signal},        {" unix datagram", op_unix},    {" udp datagram", op_udp},
};

int worker(long index)
{
    int w = (int)index;
    k_sigaction_user ign = {};
    ign.handler = (void *)SIG_IGN;
    sys_rt_sigaction(SIGUSR1, &ign, nullptr);
    // Domain and first file come after the start, as the first load runs:
    // their new SIDs are asked for while the SID table is being copied.
    while (!__atomic_load_n(&shared->go, __ATOMIC_SEQ_CST))
        sys_yield();
    long rc = pin(1 + w);
    if (rc != 0 || (rc = stxp::enter("stress_t")) != 0) {
        print_failure(w, 0, " start", rc);
        __atomic_fetch_add(&shared->ready, 1, __ATOMIC_SEQ_CST);
        __atomic_fetch_add(&shared->done, 1, __ATOMIC_SEQ_CST);
        return 1;
    }
    char path[32];
    char digit[2] = {(char)('0' + w), '\0'};
    join_into(path, sizeof(path), "/tmp/stress.", digit);
    long fd = sys_open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd >= 0)
        sys_close((int)fd);
    // Signals go to workers in stress_t only.
    __atomic_fetch_add(&shared->ready, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&shared->ready, __ATOMIC_SEQ_CST) < WORKERS)
        sys_yield();

    int failed = fd < 0;
    if (failed)
        print_failure(w, 0, " create", fd);
    for (int round = 0; round < ROUNDS && !failed; round++)
        for (const op &o : OPS) {
            long err = o.fn(w);
            if (err != 0) {
                print_failure(w, round, o.name, err);
                failed = 1;
                break;
            }
        }
    // The others may still signal this one: it stays until all are done.
    __atomic_fetch_add(&shared->done, 1, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&shared->done, __ATOMIC_SEQ_CST) < WORKERS)
        sys_yield();
    return failed;
}

// ---- the loader

struct status_page {
    u32 version, sequence, enforcing, policyload, deny_unknown;
};

// Records of the kernel log that fail the run.
const char *const BAD_RECORDS[] = {"BUG", "Oops", "WARNING", "avc:  denied"};

// Reads the log's new records; the number that hold a bad text, each
// printed.  A reader overrun by the log counts as one: what was lost
// cannot be vouched for.
int scan_log(long fd)
{
    int bad = 0;
    char rec[1024];
    long n;
    while ((n = sys_read((int)fd, rec, sizeof(rec) - 1)) > 0 || n == -EPIPE) {
        if (n < 0) {
            print("t_stx_stress: the kernel log overran its reader\n");
            bad++;
            continue;
        }
        rec[n] = '\0';
        for (const char *text : BAD_RECORDS)
            if (contains(rec, text)) {
                print(rec);
                if (rec[n - 1] != '\n')
                    print("\n");
                bad++;
                break;
            }
    }
    return bad;
}

int loader(long log_fd)
{
    if (pin(0) != 0) {
        print("t_stx_stress: loader could not pin\n");
        return 1;
    }
    static char image[4 << 20];
    long len = read_file("/etc/setovix/test.pol", image, sizeof(image));
    long sfd = sys_open(FS "status", O_RDONLY);
    auto *st = sfd < 0 ? nullptr
                       : static_cast<const volatile status_page *>(
                             sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)sfd));
    if (len <= 0 || len == (long)sizeof(image) || !st || ((long)st < 0 && (long)st > -4096)) {
        print_num("t_stx_stress: loader setup", len);
        return 1;
    }
    // The page's count starts at its creation (the open above): the first
    // load sets it, and each later load and commit must move it by one.
    u32 seq0 = 0;
    long loads = 0, commits = 0;
    int bad = 0, value = 0;
    __atomic_store_n(&shared->go, 1, __ATOMIC_SEQ_CST);
    // At least a few rounds even should the workers be quick, then on
    // until they are done.
    for (int round = 0; round < 4 || __atomic_load_n(&shared->done, __ATOMIC_SEQ_CST) < WORKERS; round++) {
        long rc = stxp::write_exact(FS "load", image, (size_t)len);
        if (rc != len) {
            print_num("t_stx_stress: load", rc);
            bad++;
            break;
        }
        if (loads++ == 0)
            seq0 = st->policyload;
        value = !value;
        rc = stxp::write_exact(FS "booleans/stress_flip", value ? "1" : "0", 1);
        long crc = rc == 1 ? stxp::write_exact(FS "commit_pending_bools", "1", 1) : rc;
        if (crc != 1) {
            print_num("t_stx_stress: boolean commit", crc);
            bad++;
            break;
        }
        commits++;
        bad += scan_log(log_fd);
    }
    while (__atomic_load_n(&shared->done, __ATOMIC_SEQ_CST) < WORKERS)
        sys_yield();
    bad += scan_log(log_fd);
    u32 moved = st->policyload - seq0;
    if (seq0 == 0 || moved != (u32)(loads - 1 + commits) || st->sequence % 2 != 0) {
        print_num("t_stx_stress: loads", loads);
        print_num("t_stx_stress: commits", commits);
        print_num("t_stx_stress: the policy's sequence number moved by", moved);
        bad++;
    }
    return bad != 0;
}

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc > 1 && streq(argv[1], CHILD_ARG)) {
        char ctx[96] = {};
        long fd = sys_open("/proc/self/attr/current", O_RDONLY);
        long n = fd < 0 ? fd : sys_read((int)fd, ctx, sizeof(ctx) - 1);
        if (n < 0)
            return 2;
        while (n > 0 && (ctx[n - 1] == '\0' || ctx[n - 1] == '\n'))
            ctx[--n] = '\0';
        if (!streq(ctx, "system_u:system_r:stress_child_t")) {
            print("t_stx_stress: the exec child runs in ");
            print(ctx);
            print("\n");
            return 3;
        }
        return 0;
    }
    void *page = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    if ((long)page < 0 && (long)page > -4096) {
        print("t_stx_stress: no shared page\n");
        return 1;
    }
    shared = static_cast<shared_state *>(page);
    if (allowed_cpu_count() < WORKERS + 1 || !lo_up() ||
        sys(__NR_mount, L("tmpfs"), L("/tmp"), L("tmpfs"), 0, 0) != 0) {
        print("t_stx_stress: needs four CPUs, lo and tmpfs on /tmp\n");
        return 1;
    }
    // Records are checked as the loader reads them: no rate limit may drop
    // one first.
    stxp::write_exact("/proc/sys/kernel/printk_ratelimit", "0", 1);
    long log_fd = sys_open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (log_fd < 0 || sys(__NR_lseek, log_fd, 0, 2 /* SEEK_END */) < 0) {
        print_num("t_stx_stress: /dev/kmsg", log_fd);
        return 1;
    }
    for (int w = 0; w < WORKERS; w++)
        shared->pid[w] = spawn(worker, w);
    long loader_pid = spawn(loader, log_fd);
    int failed = 0;
    for (int w = 0; w < WORKERS; w++)
        failed += !exited_with(reap(shared->pid[w]), 0);
    failed += !exited_with(reap(loader_pid), 0);
    if (failed) {
        print_num("t_stx_stress: processes failed:", failed);
        return 1;
    }
    print("t_stx_stress: all rounds allowed, the log clean\n");
    return 0;
}
