// Module state and parameters: only the declarations the securityfs side
// uses until the owner's header lands (the owner's copy replaces this one).
#pragma once

extern "C" {
// Set once the module registered at start-up.
extern int ostrand_initialized;
}
