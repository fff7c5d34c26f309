// Kernel-wide state.
#pragma once

#include <tovix/types.h>

enum system_states {
    SYSTEM_BOOTING,
    SYSTEM_RUNNING,
    SYSTEM_HALT,
    SYSTEM_POWER_OFF,
    SYSTEM_RESTART,
};

extern "C" {
extern enum system_states system_state;
}
