// /init of the user-test archive: checks the arguments and environment the
// kernel built for the first program, then forks, execs and waits for each
// test program in turn.  PID 1's exit code is the verdict the runner reads
// from "Attempted to kill init! exitcode=": 0 when everything passed, 1
// when the first program's own arguments were wrong, else 1 + the number of
// the first program that failed, counting from 1 in the table below.  The
// programs print each case's verdict on the console, and this one names the
// failed program with its status, so the whole story is in the log.
#include "runtime/ulib.h"

namespace {

const char *const programs[] = {
    "/bin/t_entry", "/bin/t_exec", "/bin/t_signal", "/bin/t_fpu", "/bin/t_tls", "/bin/t_pgrp", "/bin/t_tty",
    "/bin/t_mem",
    "/bin/t_proc",
    "/bin/t_pstat",
    "/bin/t_sysctl",
    "/bin/t_poll",
    "/bin/t_sys",
    "/bin/t_pipe",
    "/bin/t_sigtrap",
    "/bin/t_sendfile",
    "/bin/t_sigsuspend",
    "/bin/t_prctl_seccomp",
    "/bin/t_futex",
    "/bin/t_ns",
    "/bin/t_sched",
    "/bin/t_notify",
    "/bin/t_fanotify",
    "/bin/t_evfd",
    "/bin/t_epoll",
    "/bin/t_locks",
    "/bin/t_aio",
    "/bin/t_itimer",
    "/bin/t_timeadj",
    "/bin/t_timers",
    "/bin/t_cputimers",
    "/bin/t_ldt",
    "/bin/t_ioperm",
    "/bin/t_core",
    "/bin/t_ptrace",
    "/bin/t_vm86",
    "/bin/t_sysfs",
    "/bin/t_kcore",
    "/bin/t_pty",
    "/bin/t_uevent",
    "/bin/t_sysv",
    "/bin/t_mqueue",
    "/bin/t_ipcns",
    "/bin/t_devmem",
    "/bin/t_procirq",
    "/bin/t_keys",
};
// The exit code is 8 bits wide.
static_assert(sizeof(programs) / sizeof(programs[0]) < 255);

// The test boot adds "user_test=1" (an unknown option with a value: an
// environment string) and the bare word "user_arg" (an argument) to the
// kernel command line; HOME and TERM are the kernel's own.
bool init_args_ok(int argc, char **argv, char **envp)
{
    if (argc != 2 || !streq(argv[0], "/init") || !streq(argv[1], "user_arg") || argv[2])
        return false;
    bool home = false, term = false, mine = false;
    int n = 0;
    for (char **e = envp; *e; e++, n++) {
        home |= streq(*e, "HOME=/");
        term |= streq(*e, "TERM=tovix");
        mine |= streq(*e, "user_test=1");
    }
    return home && term && mine && n <= 34;
}

// "user_only=t_a,t_b" (an environment string from the command line): run
// only the programs named, by the part after /bin/.  Null for all.
const char *only_list(char **envp)
{
    for (char **e = envp; *e; e++)
        if (starts_with(*e, "user_only="))
            return *e + strlen("user_only=");
    return nullptr;
}

// Calls FN(name, length) for each comma-separated name of LIST, until FN
// returns true; true when it did.
template <typename Fn> bool any_name(const char *list, Fn fn)
{
    for (const char *p = list; *p;) {
        const char *end = p;
        while (*end && *end != ',')
            end++;
        if (fn(p, (size_t)(end - p)))
            return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// The program's name after "/bin/" is NAME (LEN bytes).
bool is_program(const char *program, const char *name, size_t len)
{
    return strlen(program + 5) == len && !memcmp(program + 5, name, len);
}

// True when the program is one of LIST's names.
bool listed(const char *list, const char *program)
{
    return any_name(list, [program](const char *name, size_t len) { return is_program(program, name, len); });
}

// Every name in LIST is a program of the table: a name renamed away would
// otherwise leave a boot running less than its list says.
bool list_names_programs(const char *list)
{
    return !any_name(list, [](const char *name, size_t len) {
        for (const char *program : programs)
            if (is_program(program, name, len))
                return false;
        return true;
    });
}

} // namespace

int main(int argc, char **argv, char **envp)
{
    if (!init_args_ok(argc, argv, envp)) {
        print("FAIL /init: arguments or environment\n");
        return 1;
    }
    const char *const env[] = {"HOME=/", "TERM=tovix", nullptr};
    int verdict = 0;
    int n = sizeof(programs) / sizeof(programs[0]);
    const char *only = only_list(envp);
    if (only && !list_names_programs(only)) {
        print("FAIL /init: user_only= names a program not in the table\n");
        return 1;
    }
    for (int i = 0; i < n; i++) {
        if (only && !listed(only, programs[i]))
            continue;
        const char *const args[] = {programs[i], nullptr};
        int status = run_program(programs[i], args, env);
        if (status == 0)
            continue;
        print("FAIL ");
        print(programs[i]);
        if (status > 0 && exited(status))
            print_num(": first failed case ", exit_code(status));
        else
            print_num(": wait status ", status);
        if (!verdict)
            verdict = i + 2;
    }
    return verdict;
}
