// Splitting a command string into an argument vector.
#pragma once

#include <tovix/types.h>

extern "C" {

// Splits a copy of str at white space into a new NULL-terminated vector of
// its words; *argcp (if argcp is given) gets their number.  NULL when
// memory is short.  Free the result with argv_free.
char **argv_split(gfp_t gfp, const char *str, int *argcp);
// Frees a vector from argv_split (NULL is allowed).
void argv_free(char **argv);

} // extern "C"
