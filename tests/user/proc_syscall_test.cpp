// /proc/PID/syscall as a debugger reads it: a child blocked in read on a
// pipe shows the call's number, its descriptor, buffer and count, the
// three unused argument words, then the stack pointer just below the
// child's own frame and the instruction after the trap; a child that
// never enters the kernel shows "running"; and a reader that has become
// another user is refused at the read, even through a file it opened
// while it was root.
#include "runtime/ulib.h"

namespace {

constexpr unsigned int UNPRIVILEGED = 1000;

long setuid(unsigned int uid) { return sys(__NR_setuid, uid); }
long setgid(unsigned int gid) { return sys(__NR_setgid, gid); }
long pipe(int fds[2]) { return sys(__NR_pipe, L(fds)); }

// Shared between the case and its child.
struct shared {
    volatile unsigned long child_frame;
    volatile int spinning;
};

shared *map_shared()
{
    void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    return (unsigned long)p > -4096ul ? nullptr : static_cast<shared *>(p);
}

const char *proc_file(char *buf, long pid, const char *name)
{
    char num[16];
    utoa((unsigned long)pid, num);
    char *p = buf;
    const char *const parts[] = {"/proc/", num, "/", name};
    for (const char *s : parts)
        while (*s)
            *p++ = *s++;
    *p = 0;
    return buf;
}

// Splits a line at single spaces into at most `max` words; the count.
int split(char *line, char **words, int max)
{
    int n = 0;
    char *p = line;
    while (*p && *p != '\n' && n < max) {
        words[n++] = p;
        while (*p && *p != ' ' && *p != '\n')
            p++;
        if (*p)
            *p++ = 0;
    }
    return n;
}

// "0x" and the lower-case hexadecimal digits of v.
bool is_hex(const char *word, unsigned long v)
{
    char want[16] = "0x";
    utoa(v, want + 2, 16);
    return streq(word, want);
}

unsigned long parse_hex(const char *word)
{
    unsigned long v = 0;
    for (const char *p = word + 2; *p; p++)
        v = v * 16 + (unsigned long)(*p <= '9' ? *p - '0' : *p - 'a' + 10);
    return v;
}

char read_buffer[77];
shared *sh;

[[noreturn]] void block_in_read(int fd)
{
    sh->child_frame = (unsigned long)__builtin_frame_address(0);
    sys_read(fd, read_buffer, sizeof(read_buffer));
    sys_exit(0);
}

int test_blocked_in_read()
{
    CHECK(proc_ready());
    CHECK((sh = map_shared()) != nullptr);
    int fds[2];
    CHECK(pipe(fds) == 0);
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0)
        block_in_read(fds[0]);
    CHECK(wait_task_sleeping(pid));

    char path[48], text[256];
    CHECK(read_file(proc_file(path, pid, "syscall"), text, sizeof(text)) > 0);
    char *w[12];
    CHECK(split(text, w, 12) == 9);
    CHECK(streq(w[0], "3"));
    CHECK(is_hex(w[1], (unsigned long)fds[0]));
    CHECK(is_hex(w[2], (unsigned long)read_buffer));
    CHECK(is_hex(w[3], sizeof(read_buffer)));
    for (int i = 1; i < 9; i++)
        CHECK(starts_with(w[i], "0x"));
    // The stack pointer at the trap: the system-call stub's frame, just
    // below the frame of the function that called it.
    unsigned long sp = parse_hex(w[7]), ip = parse_hex(w[8]);
    CHECK(sp < sh->child_frame && sp > sh->child_frame - 512);
    // The instruction after int $0x80 inside the stub.
    CHECK(ip > (unsigned long)__syscall6 && ip < (unsigned long)__syscall6 + 64);

    CHECK(sys_write(fds[1], "x", 1) == 1);
    int st = 0;
    CHECK(sys_wait4((int)pid, &st, 0) == pid && exited(st) && exit_code(st) == 0);
    return 0;
}

int test_spinning_child_is_running()
{
    CHECK(proc_ready());
    CHECK((sh = map_shared()) != nullptr);
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        sh->spinning = 1;
        for (;;)
            __asm__ __volatile__("" ::: "memory");
    }
    long deadline = clock_ms() + 60000;
    while (!sh->spinning && clock_ms() < deadline)
        sys_yield();
    CHECK(sh->spinning);
    char path[48], text[64];
    // Running on another CPU or waiting for this one: "running" either way.
    for (int i = 0; i < 20; i++) {
        CHECK(read_file(proc_file(path, pid, "syscall"), text, sizeof(text)) == 8);
        CHECK(streq(text, "running\n"));
    }
    CHECK(sys_kill((int)pid, SIGKILL) == 0);
    int st = 0;
    CHECK(sys_wait4((int)pid, &st, 0) == pid);
    return 0;
}

int test_other_user_is_refused()
{
    CHECK(proc_ready());
    char path[48], text[64];
    // The case's parent runs as root.
    long target = sys_getppid();
    proc_file(path, target, "syscall");
    long fd = sys_open(path, O_RDONLY);
    CHECK(fd >= 0);
    CHECK(setgid(UNPRIVILEGED) == 0 && setuid(UNPRIVILEGED) == 0);
    // Opened as root, read as uid 1000: the read makes the check.
    CHECK(sys_read((int)fd, text, sizeof(text)) == -EPERM);
    sys_close((int)fd);
    // Opened as uid 1000: the file is root's and for its owner only.
    CHECK(sys_open(path, O_RDONLY) == -EACCES);
    return 0;
}

} // namespace

CASES({"blocked_in_read", test_blocked_in_read}, {"spinning_child_is_running", test_spinning_child_is_running},
      {"other_user_is_refused", test_other_user_is_refused})
