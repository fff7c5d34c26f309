#include "sysv.h"

// Filled in with the sem cases.
const sysv_case_table sysv_sem_cases = {nullptr, 0};
