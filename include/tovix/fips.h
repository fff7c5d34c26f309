// FIPS mode: a boot-time switch ("fips=" N, non-zero turns it on) under
// which the random driver checks that no two successive output blocks are
// equal, and the algorithm self-tests are mandatory.
#pragma once

extern "C" {
extern int fips_enabled;
}
