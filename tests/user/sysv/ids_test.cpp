#include "sysv.h"

// Filled in with the ids cases.
const sysv_case_table sysv_ids_cases = {nullptr, 0};
