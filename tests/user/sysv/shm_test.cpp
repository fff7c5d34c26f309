#include "sysv.h"

// Filled in with the shm cases.
const sysv_case_table sysv_shm_cases = {nullptr, 0};
