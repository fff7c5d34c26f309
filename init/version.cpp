// The version banner printed at start-up.
#include <tovix/version.h>

#ifndef TOVIX_BUILDER
#define TOVIX_BUILDER "tovix@build"
#endif
#ifndef TOVIX_BUILD_ID
#define TOVIX_BUILD_ID "unknown build"
#endif

extern "C" {
const char tovix_release[] = UTS_RELEASE;
const char tovix_banner[] = "Tovix version " UTS_RELEASE " (" TOVIX_BUILDER ") (gcc version " __VERSION__
                            ") #1 SMP PREEMPT " TOVIX_BUILD_ID "\n";
}
