// The argument record of the obsolete numeric-name sysctl call.
#pragma once

// The longest numeric name the call accepts.
#define CTL_MAXNAME 10

struct __sysctl_args {
    int *name;            // the name's ints
    int nlen;             // how many
    void *oldval;         // where the old value would go
    unsigned int *oldlenp; // its length (size_t on this machine)
    void *newval;
    unsigned int newlen;
    unsigned long __unused[4];
};

#ifndef TOVIX_HOST
static_assert(sizeof(struct __sysctl_args) == 40);
#endif
