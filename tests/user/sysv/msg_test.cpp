#include "sysv.h"

// Filled in with the msg cases.
const sysv_case_table sysv_msg_cases = {nullptr, 0};
