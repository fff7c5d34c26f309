// t_sysv: System V message queues, semaphore sets and shared memory,
// through the raw ipc() calls and the layouts the C library uses.  The
// cases live with their kind; this runs them as one program.
#include "sysv.h"

namespace {
user_case all[256];

// Last: every case removed what it made; the tables of the initial
// namespace show only their header lines.
int sysv_no_leaks()
{
    static const char *const paths[] = {"/proc/sysvipc/msg", "/proc/sysvipc/sem", "/proc/sysvipc/shm"};
    for (const char *path : paths) {
        char text[4096];
        CHECK(read_file(path, text, sizeof(text)) > 0);
        int lines = 0;
        for (const char *p = text; *p; p++)
            lines += *p == '\n';
        if (lines != 1)
            print(text);
        CHECK(lines == 1);
    }
    return 0;
}
} // namespace

int main(int argc, char **argv, char **)
{
    int n = 0;
    const sysv_case_table *tables[] = {&sysv_ids_cases, &sysv_msg_cases, &sysv_sem_cases, &sysv_shm_cases,
                                       &sysv_limits_cases};
    for (const sysv_case_table *t : tables)
        for (int i = 0; i < t->count && n < (int)(sizeof(all) / sizeof(all[0])); i++)
            all[n++] = t->cases[i];
    all[n++] = {"sysv_no_leaks", sysv_no_leaks};
    run_cases(argv[0], all, n, argc, argv);
}
