// prctl options (the first argument of the call).
#pragma once

// The SECURE_KEEP_CAPS secure bit.
#define PR_GET_KEEPCAPS 7
#define PR_SET_KEEPCAPS 8

// The bounding set: whether it holds a capability; drop one from it.
#define PR_CAPBSET_READ 23
#define PR_CAPBSET_DROP 24

// All the secure bits at once (<uapi/tovix/securebits.h>).
#define PR_GET_SECUREBITS 27
#define PR_SET_SECUREBITS 28
