// The one marker for a service that a later piece of work builds.
//
// NOT_BUILT("what") reports "not built: what" once per call site at warning
// level; the caller then returns the answer its interface allows for an
// absent service.  NOT_BUILT_HALT("what") is for paths that cannot return
// (an idle loop, an exit, a wait that nothing will end): it reports and
// stops the machine.  NOT_BUILT_IDLE("what") is for the idle loop's place:
// it reports like NOT_BUILT_HALT, then waits for ever with interrupts on,
// so that whatever interrupts are set up go on being served.
// `grep -rn NOT_BUILT` lists every hole.
#pragma once

#include <tovix/compiler.h>

extern "C" {
void not_built_report(const char *what);
__noreturn void not_built_halt(const char *what);
__noreturn void not_built_idle(const char *what);
}

#define NOT_BUILT(what)                      \
    do {                                     \
        static bool __not_built_seen;        \
        if (!__not_built_seen) {             \
            __not_built_seen = true;         \
            not_built_report(what);          \
        }                                    \
    } while (0)

#define NOT_BUILT_HALT(what) not_built_halt(what)
#define NOT_BUILT_IDLE(what) not_built_idle(what)
