// t_sysv: System V message queues, semaphore sets and shared memory,
// through the raw ipc() calls and the layouts the C library uses.  The
// cases live with their kind; this runs them as one program.
#include "sysv.h"

namespace {
user_case all[256];
}

int main(int argc, char **argv, char **)
{
    int n = 0;
    const sysv_case_table *tables[] = {&sysv_ids_cases, &sysv_msg_cases, &sysv_sem_cases, &sysv_shm_cases};
    for (const sysv_case_table *t : tables)
        for (int i = 0; i < t->count && n < (int)(sizeof(all) / sizeof(all[0])); i++)
            all[n++] = t->cases[i];
    run_cases(argv[0], all, n, argc, argv);
}
