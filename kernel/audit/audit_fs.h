// What the watch and tree code shares beyond the audit subsystem's own
// headers.
#pragma once

#include "audit.h"
#include "auditsc.h"

#include <tovix/auditsc.h>

// audit_compare_dname_path's "compute the parent part yourself".
constexpr int AUDIT_NAME_FULL = -1;
