// /init of the user-test archive: checks the arguments and environment the
// kernel built for the first program, then forks, execs and waits for each
// test program in turn.  PID 1's exit code is the verdict the runner reads
// from "Attempted to kill init! exitcode=": 0 when everything passed, else
// (program number × 16 + the program's first failed case, 15 when that is
// case 15 or later or the program died of a signal), program numbers
// counting from 1 in the table below; 1 alone means the first program's
// own arguments were wrong.  The programs print each case's verdict on the
// console, so the whole story is in the log.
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
    "/bin/t_sigsuspend",
};
// The exit code is 8 bits wide.
static_assert(sizeof(programs) / sizeof(programs[0]) < 16);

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
    for (int i = 0; i < n; i++) {
        const char *const args[] = {programs[i], nullptr};
        int status = run_program(programs[i], args, env);
        if (status == 0)
            continue;
        int detail = (status > 0 && exited(status)) ? exit_code(status) : 15;
        if (detail > 15 || detail == 0)
            detail = 15;
        print("FAIL ");
        print(programs[i]);
        print("\n");
        if (!verdict)
            verdict = (i + 1) * 16 + detail;
    }
    return verdict;
}
