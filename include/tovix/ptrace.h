// Process tracing: the modes of an access check.  Reading a task's state
// (its /proc files, its memory from outside) asks in read mode; becoming
// its tracer asks in attach mode.  The no-audit bit keeps a refusal out of
// the audit log.
#pragma once

#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04
