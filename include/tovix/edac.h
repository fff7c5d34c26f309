// The error-detection stub: the few settings and counters that the NMI
// path and error-detection drivers share, the reporting mode that
// "edac_report=" sets, and the shared "edac" system subsystem.
// edac_handler_set and edac_atomic_assert_error run in NMI context and take
// no lock.  The first two users of the subsystem must not race.
#pragma once

#include <tovix/types.h>

struct bus_type;

enum {
    EDAC_REPORTING_ENABLED = 0,
    EDAC_REPORTING_DISABLED = 1,
    EDAC_REPORTING_FORCE = 2,
};

extern "C" {
extern int edac_op_state;
extern int edac_handlers;
extern int edac_err_assert;
extern int edac_report_status;
extern struct bus_type edac_subsys;

int edac_handler_set(void);
void edac_atomic_assert_error(void);
struct bus_type *edac_get_sysfs_subsys(void);
void edac_put_sysfs_subsys(void);

// The "edac_report=" handler: 0, or -EINVAL when no value is given.
int edac_report_setup(char *str);
}

static inline int get_edac_report_status(void) { return edac_report_status; }
static inline void set_edac_report_status(int s) { edac_report_status = s; }
