// Auditing: what the rest of the kernel tells the audit subsystem.  For
// now the system-call classification its rules use.
#pragma once

// The system-call classes audit rules name (registered at start-up).
constexpr int AUDIT_CLASS_DIR_WRITE = 0; // calls that change directories
constexpr int AUDIT_CLASS_CHATTR = 2;    // calls that change attributes
constexpr int AUDIT_CLASS_READ = 4;
constexpr int AUDIT_CLASS_WRITE = 6;
constexpr int AUDIT_CLASS_SIGNAL = 8;

extern "C" {

// The ABI of an audit architecture number: always 0, the native one (no
// other system-call table exists here).
int audit_classify_arch(int arch);
// How a permission rule reads the call `nr`: 2 open, 3 openat,
// 4 socketcall, 5 execve (their arguments decide), 0 any other (its
// class decides).
int audit_classify_syscall(int abi, unsigned int nr);

} // extern "C"
