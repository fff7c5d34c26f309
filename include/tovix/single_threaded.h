// Whether the current process shares its address space with nobody: the
// test the key-retention service makes before it replaces a process's
// keyrings (no other task may see the change half made).
#pragma once

extern "C" {

// True when no other task, in the current thread group or in any other
// process, uses the current task's address space.
bool current_is_single_threaded(void);

} // extern "C"
