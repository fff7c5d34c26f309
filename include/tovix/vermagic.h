// The version magic a module's "vermagic" information must match: the
// release, then the features that change what a module's code may assume.
// With version records the release is not compared (the CRCs guard
// compatibility), only the text from its first space on.
#pragma once

#include <tovix/version.h>

#define VERMAGIC_STRING UTS_RELEASE " SMP preempt mod_unload modversions 686 "
