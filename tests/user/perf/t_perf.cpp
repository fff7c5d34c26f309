// t_perf: performance events from user space.  The table of open, counting,
// inheritance and permission cases (t_perf_open.cpp) runs first, each case
// in a child of its own; then the ring's cases, when that part is linked.
// With a case name as argument only that case runs, in the program itself
// (exec-time cases re-enter this way).
#include "t_perf.h"

int main(int argc, char **argv, char **)
{
    if (argc > 1) {
        for (int i = 0; i < perf_open_case_count; i++)
            if (streq(argv[1], perf_open_cases[i].name))
                sys_exit(perf_open_cases[i].fn());
        for (int i = 0; i < perf_exec_helper_count; i++)
            if (streq(argv[1], perf_exec_helpers[i].name))
                sys_exit(perf_exec_helpers[i].fn());
        sys_exit(250);
    }

    int failed = 0;
    for (int i = 0; i < perf_open_case_count; i++) {
        long pid = sys_fork();
        if (pid == 0) {
            sys_alarm(kCaseAlarmSeconds);
            sys_exit(perf_open_cases[i].fn());
        }
        int status = -1;
        if (pid > 0 && sys_wait4((int)pid, &status, 0) != pid)
            status = -1;
        bool ok = pid > 0 && status == 0;
        char buf[16];
        print(ok ? "ok t_perf " : "FAIL t_perf ");
        print(perf_open_cases[i].name);
        if (!ok) {
            print(" status 0x");
            print(utoa((unsigned)status, buf, 16));
            failed++;
        }
        print("\n");
    }

    if (t_perf_ring_cases)
        failed += t_perf_ring_cases();

    print_num("t_perf failures", failed);
    sys_exit(failed ? 1 : 0);
}
