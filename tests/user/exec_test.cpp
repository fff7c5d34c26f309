// Program execution: the new program's stack and auxiliary vector, the
// argument limits, the refusals, #! scripts, and the ELF loader's cases
// (bss, executable stack, ET_DYN placement and span, an interpreter,
// malformed headers, exec from a thread that is not the leader).
//
// The programs started are the exec helper's builds (exec_helper.cpp):
// each checks itself and exits 0.  run_program's child exits with 200 +
// the error when the exec itself is refused.
#include "runtime/ulib.h"

#include <uapi/tovix/elf.h>
#include <uapi/tovix/personality.h>
#include <uapi/tovix/sched.h>

namespace {

constexpr int REFUSED = 200;

int refused(int err) { return (REFUSED + err) << 8; }

// ---- files in /tmp
long write_file(const char *path, const void *data, size_t len, int mode = 0755)
{
    sys_unlink(path);
    long fd = sys_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
    if (fd < 0)
        return fd;
    long w = sys_write((int)fd, data, len);
    sys_close((int)fd);
    return w == (long)len ? 0 : -EIO;
}

long write_text(const char *path, const char *text) { return write_file(path, text, strlen(text)); }

unsigned char image[1 << 20];

// Reads a whole program into image; returns its length or an error.
long read_program(const char *path)
{
    long fd = sys_open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    long total = 0, n;
    while ((n = sys_read((int)fd, image + total, sizeof(image) - total)) > 0)
        total += n;
    sys_close((int)fd);
    return n < 0 ? n : total;
}

int test_stack_and_auxv()
{
    const char *const argv[] = {"h_exec", "one", "", "three", nullptr};
    const char *const envp[] = {"MODE=auxv", "EXECFN=/bin/h_exec", "A0=h_exec", "A1=one", "A2=", "A3=three",
                                nullptr};
    CHECK(run_program("/bin/h_exec", argv, envp) == 0);
    // The file name as given, relative or not, is AT_EXECFN.
    const char *const envp2[] = {"MODE=auxv", "EXECFN=bin/../bin/h_exec", "A0=x", nullptr};
    const char *const argv2[] = {"x", nullptr};
    CHECK(sys(__NR_chdir, L("/")) == 0);
    CHECK(run_program("bin/../bin/h_exec", argv2, envp2) == 0);
    return 0;
}

// One string may take 131072 bytes with its terminator, not one more.
char big[131073 + 8];

int test_string_limits()
{
    static constexpr struct {
        size_t len; // terminator included
        bool in_env;
        int status;
    } rows[] = {
        {131072, false, 0}, {131073, false, (REFUSED + E2BIG) << 8},
        {131072, true, 0},  {131073, true, (REFUSED + E2BIG) << 8},
    };
    for (auto &row : rows) {
        memset(big, 'x', row.len - 1);
        big[row.len - 1] = '\0';
        if (row.in_env)
            memcpy(big, "BIG=", 4);
        const char *const argv[] = {"h_exec", row.in_env ? "small" : big, nullptr};
        const char *const envp[] = {"MODE=bss", row.in_env ? big : "BIG=", nullptr};
        CHECK(run_program("/bin/h_exec", argv, envp) == row.status);
    }
    return 0;
}

int test_refusals()
{
    static constexpr struct {
        const char *path;
        int err;
    } rows[] = {
        {"/bin/h_noexec", EACCES},      {"/bin", EACCES},        {"/tmp", EACCES},
        {"/bin/not_a_program", ENOEXEC}, {"/bin/nothing", ENOENT}, {"/bin/h_exec/x", ENOTDIR},
        {"", ENOENT},
    };
    const char *const argv[] = {"x", nullptr};
    const char *const envp[] = {"MODE=bss", nullptr};
    for (auto &row : rows)
        CHECK(run_program(row.path, argv, envp) == refused(row.err));
    // A bad pointer for the path or a vector.
    CHECK(sys_execve((const char *)0xC0000000, argv, envp) == -EFAULT);
    CHECK(sys_execve("/bin/h_exec", (const char *const *)0xC0000000, envp) == -EFAULT);
    return 0;
}

// A program open for writing cannot run; once closed it can.
int test_text_busy()
{
    long len = read_program("/bin/h_exec");
    CHECK(len > 0);
    sys_unlink("/tmp/busy");
    long fd = sys_open("/tmp/busy", O_CREAT | O_WRONLY | O_TRUNC, 0755);
    CHECK(fd >= 0);
    CHECK(sys_write((int)fd, image, len) == len);
    const char *const argv[] = {"busy", nullptr};
    const char *const envp[] = {"MODE=bss", nullptr};
    CHECK(run_program("/tmp/busy", argv, envp) == refused(ETXTBSY));
    CHECK(sys_close((int)fd) == 0);
    CHECK(run_program("/tmp/busy", argv, envp) == 0);
    return 0;
}

// Five scripts, each naming the next, end at the program; a sixth is one
// handler too deep.
int test_script_nesting()
{
    char path[16] = "/tmp/s0", line[32];
    for (int i = 1; i <= 6; i++) {
        path[6] = (char)('0' + i);
        memcpy(line, "#!/tmp/s0\n", 11);
        line[8] = (char)('0' + i + 1);
        CHECK(write_text(path, i == 6 ? "#!/bin/h_exec\n" : line) == 0);
    }
    const char *const argv[] = {"s", nullptr};
    const char *const envp[] = {"MODE=bss", nullptr};
    CHECK(run_program("/tmp/s2", argv, envp) == 0);
    CHECK(run_program("/tmp/s1", argv, envp) == refused(ELOOP));
    return 0;
}

// The #! line: blanks, carriage returns, one optional argument, the cut at
// byte 127.  The expected argument vector goes in A0.. of the environment.
int script_case(const char *line, const char *const *args, const char *const *expect, int status)
{
    if (write_text("/tmp/sc", line))
        return -1;
    const char *envp[12] = {"MODE=args"};
    static char names[10][160];
    int n = 1;
    for (int i = 0; expect && expect[i]; i++, n++) {
        names[i][0] = 'A';
        names[i][1] = (char)('0' + i);
        names[i][2] = '=';
        memcpy(names[i] + 3, expect[i], strlen(expect[i]) + 1);
        envp[n] = names[i];
    }
    envp[n] = nullptr;
    int st = run_program("/tmp/sc", args, envp);
    return st == status ? 0 : 1;
}

char long_arg_line[300], long_arg[200], long_name_line[300];

int test_script_lines()
{
    const char *const args[] = {"sc", "x", nullptr};
    const char *const none[] = {nullptr};
    struct row {
        const char *line;
        const char *const *args;
        const char *expect[6];
        int status;
    };
    // The cut: a 200-character argument keeps what fits in 127 bytes.
    memcpy(long_arg_line, "#!/bin/h_exec ", 14);
    memset(long_arg_line + 14, 'a', 200);
    memcpy(long_arg_line + 214, "\n", 2);
    memset(long_arg, 'a', 127 - 14);
    // An interpreter name that runs past byte 127 is refused, not cut.
    memcpy(long_name_line, "#!/", 3);
    memset(long_name_line + 3, 'b', 200);
    const row rows[] = {
        {"#!/bin/h_exec\n", args, {"/bin/h_exec", "/tmp/sc", "x"}, 0},
        {"#!  /bin/h_exec   one  two  \n", args, {"/bin/h_exec", "one  two", "/tmp/sc", "x"}, 0},
        {"#!\t/bin/h_exec\targ\t\n", args, {"/bin/h_exec", "arg", "/tmp/sc", "x"}, 0},
        {"#!/bin/h_exec one\r\n", args, {"/bin/h_exec", "one\r", "/tmp/sc", "x"}, 0},
        {"#!/bin/h_exec\n", none, {"/bin/h_exec", "/tmp/sc"}, 0},
        {"#!/bin/h_exec\r\n", args, {}, refused(ENOENT)},
        {"#!\n", args, {}, refused(ENOEXEC)},
        {"#!   \t \n", args, {}, refused(ENOEXEC)},
        {long_arg_line, args, {"/bin/h_exec", long_arg, "/tmp/sc", "x"}, 0},
        {long_name_line, args, {}, refused(ENOEXEC)},
    };
    for (const row &r : rows)
        CHECK(script_case(r.line, r.args, r.expect, r.status) == 0);
    return 0;
}

int run_helper(const char *path, const char *mode)
{
    const char *const argv[] = {"h", nullptr};
    const char *envp[] = {mode, nullptr};
    return run_program(path, argv, envp);
}

int test_segments_and_stack()
{
    CHECK(run_helper("/bin/h_exec", "MODE=bss") == 0);
    // PT_GNU_STACK without PF_X: no READ_IMPLIES_EXEC; with it: set.
    CHECK(run_helper("/bin/h_exec", "MODE=pers") == 10 << 8);
    CHECK(run_helper("/bin/h_execstack", "MODE=pers") == 11 << 8);
    return 0;
}

// ET_DYN programs: at 0x80000000 - p_vaddr without randomisation, anywhere
// with it; one spanning 1 GiB must not land on its own argument stack.
int dyn_child(void *arg)
{
    auto *which = (const char *)arg;
    if (sys_personality(ADDR_NO_RANDOMIZE) < 0)
        return 90;
    if (streq(which, "dyn")) {
        const char *const argv[] = {"h_dyn", nullptr};
        const char *const envp[] = {"MODE=dyn", "NORAND=1", nullptr};
        sys_execve("/bin/h_dyn", argv, envp);
    } else {
        const char *const argv[] = {"h_bigdyn", "keep", nullptr};
        const char *const envp[] = {"MODE=bigdyn", "A0=h_bigdyn", "A1=keep", nullptr};
        sys_execve("/bin/h_bigdyn", argv, envp);
    }
    return 91;
}

int test_position_independent()
{
    CHECK(in_child(dyn_child, (void *)"dyn") == 0);
    CHECK(run_helper("/bin/h_dyn", "MODE=dyn") == 0);
    CHECK(in_child(dyn_child, (void *)"bigdyn") == 0);
    return 0;
}

int test_interpreter()
{
    const char *const argv[] = {"h_withinterp", "i1", nullptr};
    const char *const envp[] = {"MODE=interp", "A0=h_withinterp", "A1=i1", nullptr};
    CHECK(run_program("/bin/h_withinterp", argv, envp) == 0);
    return 0;
}

// ---- malformed programs, made from the helper in /tmp
enum patch { P_MAGIC, P_MACHINE, P_PHENTSIZE, P_PHNUM0, P_TYPE, P_FILESZ, P_INTERP_SHORT };

Elf32_Phdr *phdr_of_type(unsigned int type)
{
    auto *eh = (Elf32_Ehdr *)image;
    auto *ph = (Elf32_Phdr *)(image + eh->e_phoff);
    for (int i = 0; i < eh->e_phnum; i++)
        if (ph[i].p_type == type)
            return &ph[i];
    return nullptr;
}

int patched_status(const char *source, patch p)
{
    long len = read_program(source);
    if (len <= 0)
        return -1;
    auto *eh = (Elf32_Ehdr *)image;
    switch (p) {
    case P_MAGIC:
        image[1] = 'X';
        break;
    case P_MACHINE:
        eh->e_machine = 62;
        break;
    case P_PHENTSIZE:
        eh->e_phentsize = 31;
        break;
    case P_PHNUM0:
        eh->e_phnum = 0;
        break;
    case P_TYPE:
        eh->e_type = 4;
        break;
    case P_FILESZ: {
        // The last PT_LOAD (the data) claims more file than memory.
        auto *ph = (Elf32_Phdr *)(image + eh->e_phoff);
        Elf32_Phdr *last = nullptr;
        for (int i = 0; i < eh->e_phnum; i++)
            if (ph[i].p_type == PT_LOAD)
                last = &ph[i];
        if (!last)
            return -1;
        last->p_memsz = last->p_filesz ? last->p_filesz - 1 : 0;
        last->p_filesz = last->p_memsz + 1;
        break;
    }
    case P_INTERP_SHORT: {
        Elf32_Phdr *in = phdr_of_type(PT_INTERP);
        if (!in)
            return -1;
        in->p_filesz = 1;
        break;
    }
    }
    if (write_file("/tmp/bad", image, len))
        return -1;
    return run_helper("/tmp/bad", "MODE=bss");
}

int test_malformed_programs()
{
    static constexpr struct {
        const char *source;
        patch p;
        int status;
    } rows[] = {
        {"/bin/h_exec", P_MAGIC, (REFUSED + ENOEXEC) << 8},
        {"/bin/h_exec", P_MACHINE, (REFUSED + ENOEXEC) << 8},
        {"/bin/h_exec", P_PHENTSIZE, (REFUSED + ENOEXEC) << 8},
        {"/bin/h_exec", P_PHNUM0, (REFUSED + ENOEXEC) << 8},
        {"/bin/h_exec", P_TYPE, (REFUSED + ENOEXEC) << 8},
        {"/bin/h_withinterp", P_INTERP_SHORT, (REFUSED + ENOEXEC) << 8},
        // Past the point of no return: the task dies.
        {"/bin/h_exec", P_FILESZ, SIGKILL},
    };
    for (auto &row : rows)
        CHECK(patched_status(row.source, row.p) == row.status);
    return 0;
}

// ---- exec from a thread that is not the leader: the process goes on
// under the leader's PID, running the new program.
char thread_stack[16384] __attribute__((aligned(16)));
char pid_env[24] = "PID=";

int exec_thread(void *)
{
    const char *const argv[] = {"h_exec", nullptr};
    const char *const envp[] = {"MODE=tid", pid_env, nullptr};
    sys_execve("/bin/h_exec", argv, envp);
    return 92;
}

int thread_exec_child(void *)
{
    utoa(sys_getpid(), pid_env + 4);
    long r = spawn_thread(exec_thread, nullptr, thread_stack, sizeof(thread_stack), 0);
    if (r < 0)
        return 93;
    // The leader waits to be replaced.
    for (;;)
        sys_pause();
}

int test_exec_from_thread()
{
    CHECK(in_child(thread_exec_child) == 0);
    return 0;
}

} // namespace

CASES({"stack_and_auxv", test_stack_and_auxv}, {"string_limits", test_string_limits},
      {"refusals", test_refusals}, {"text_busy", test_text_busy}, {"script_nesting", test_script_nesting},
      {"script_lines", test_script_lines}, {"segments_and_stack", test_segments_and_stack},
      {"position_independent", test_position_independent}, {"interpreter", test_interpreter},
      {"malformed_programs", test_malformed_programs}, {"exec_from_thread", test_exec_from_thread})
