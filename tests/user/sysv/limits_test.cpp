// The System V calls under the limits root may set: kernel.sem takes any
// four numbers and kernel.shmmax any size.  Whatever they say, a size that
// does not fit 32 bits is refused (ENOMEM for a set or an operation
// array, ENOSPC for a segment), a negative operation limit allows no
// operation, and the kernel neither warns nor oopses.  Each row's file is
// put back before its result is judged.
#include "sysv.h"

#include <uapi/tovix/sem.h>
#include <uapi/tovix/shm.h>

namespace {

constexpr int SYSLOG_READ_ALL = 3;
constexpr int SYSLOG_CLEAR = 5;

long semctl(long id, int cmd)
{
    long word = 0;
    return ipc(SEMCTL, id, 0, cmd, &word);
}

// Operations that fit the buffer add 1 each; a larger count reaches past
// it, so a kernel that got as far as copying answers EFAULT.
sembuf ops[100];

// semop with n operations on a set of one semaphore; then its value must
// be n.
long semop_n(unsigned long n)
{
    long id = ipc(SEMGET, IPC_PRIVATE, 1, 0600, nullptr);
    if (id < 0)
        return id;
    for (sembuf &b : ops)
        b = {0, 1, 0};
    long r = ipc(SEMOP, id, (long)n, 0, ops);
    if (r == 0 && semctl(id, GETVAL) != (long)n)
        r = -9999;
    semctl(id, IPC_RMID);
    return r;
}

// semget of a set of n semaphores: 0 when it was made (and removed).
long semget_n(unsigned long n)
{
    long id = ipc(SEMGET, IPC_PRIVATE, (long)n, 0600, nullptr);
    if (id >= 0)
        semctl(id, IPC_RMID);
    return id < 0 ? id : 0;
}

// A huge-page segment of n bytes: 0 when it was made (and removed).
long shmget_huge(unsigned long n)
{
    long id = ipc(SHMGET, IPC_PRIVATE, (long)n, SHM_HUGETLB | 0600, nullptr);
    if (id >= 0)
        ipc(SHMCTL, id, IPC_RMID, 0, nullptr);
    return id < 0 ? id : 0;
}

bool log_has(const char *log, const char *what)
{
    size_t m = strlen(what);
    for (const char *h = log; *h; h++)
        if (memcmp(h, what, m) == 0)
            return true;
    return false;
}

int ipc_absurd_limits()
{
    constexpr const char *SEM_LIMITS = "/proc/sys/kernel/sem";
    constexpr const char *SHM_MAX = "/proc/sys/kernel/shmmax";
    static const struct {
        const char *what;
        const char *file;
        const char *value;
        long (*call)(unsigned long);
        unsigned long n;
        long expect;
    } rows[] = {
        {"100 operations from the heap", SEM_LIMITS, "250 32000 100 128", semop_n, 100, 0},
        {"6 x 715827883 bytes wraps to 2", SEM_LIMITS, "250 32000 715827883 128", semop_n, 715827883, -ENOMEM},
        {"6 MB of operations is past kmalloc", SEM_LIMITS, "250 32000 2000000 128", semop_n, 1000000, -ENOMEM},
        // Taken as 2^32 - 1, it let 2^31 operations through: 6 x 2^31 wraps to 0.
        {"a negative operation limit", SEM_LIMITS, "250 32000 -1 128", semop_n, 0x80000000ul, -E2BIG},
        {"1000 semaphores", SEM_LIMITS, "2147483647 2147483647 32 128", semget_n, 1000, 0},
        {"64 x 2^26 bytes wraps to 0", SEM_LIMITS, "2147483647 2147483647 32 128", semget_n, 0x4000000, -ENOMEM},
        {"the header past 64 x (2^26 - 1)", SEM_LIMITS, "2147483647 2147483647 32 128", semget_n, 0x3ffffff, -ENOMEM},
        {"huge-page rounding wraps to 0", SHM_MAX, "4294967295", shmget_huge, 0xfff00000ul, -ENOSPC},
    };
    CHECK(sys(__NR_syslog, SYSLOG_CLEAR, 0, 0) == 0);
    for (const auto &r : rows) {
        static char saved[128];
        CHECK(read_file(r.file, saved, sizeof(saved)) > 0);
        CHECK(write_text_file(r.file, r.value) >= 0);
        long got = r.call(r.n);
        CHECK(write_text_file(r.file, saved) >= 0);
        if (got != r.expect) {
            print(r.what);
            print_num(": got ", got);
        }
        CHECK(got == r.expect);
    }
    static char log[65536];
    long n = sys(__NR_syslog, SYSLOG_READ_ALL, L(log), sizeof(log) - 1);
    CHECK(n >= 0);
    log[n] = 0;
    bool warned = log_has(log, "WARNING:") || log_has(log, "BUG");
    if (warned)
        print(log);
    CHECK(!warned);
    return 0;
}

} // namespace

SYSV_CASE_TABLE(sysv_limits_cases, {"ipc_absurd_limits", ipc_absurd_limits})
