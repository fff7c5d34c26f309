// The error-detection state shared by the NMI path and error-detection
// drivers, and the "edac_report=" parser.  Portable: nothing here touches
// hardware, allocates or sleeps, so the NMI path may call in at any time.
#include <tovix/edac.h>
#include <tovix/errno.h>
#include <tovix/string.h>

extern "C" {
int edac_op_state = -1;
int edac_handlers = 0;
int edac_err_assert = 0;
int edac_report_status = EDAC_REPORTING_ENABLED;

int edac_handler_set(void)
{
    if (__atomic_load_n(&edac_op_state, __ATOMIC_RELAXED) == 0)
        return 0;
    return __atomic_load_n(&edac_handlers, __ATOMIC_RELAXED);
}

void edac_atomic_assert_error(void) { __atomic_fetch_add(&edac_err_assert, 1, __ATOMIC_RELAXED); }

// Only the words' leading characters count, so "offline" still means off.
int edac_report_setup(char *str)
{
    if (!str)
        return -EINVAL;
    if (!strncmp(str, "on", 2))
        edac_report_status = EDAC_REPORTING_ENABLED;
    else if (!strncmp(str, "off", 3))
        edac_report_status = EDAC_REPORTING_DISABLED;
    else if (!strncmp(str, "force", 5))
        edac_report_status = EDAC_REPORTING_FORCE;
    return 0;
}
}
