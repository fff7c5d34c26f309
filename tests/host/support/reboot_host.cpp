// The restart a panic with a timeout ends in: host tests never let a panic
// get that far, so reaching it is a test fault.
#include <cstdio>
#include <cstdlib>

extern "C" void emergency_restart(void)
{
    std::fprintf(stderr, "emergency_restart reached under test\n");
    std::abort();
}
