// Prints the seconds of CLOCK_MONOTONIC and of CLOCK_BOOTTIME on one
// line, "monotonic M boottime B", for shell sessions that compare them
// across a sleep: the first stops while the machine sleeps, the second
// does not.  Exits 1 when a clock cannot be read.
#include "runtime/ulib.h"

namespace {

constexpr int kClockMonotonic = 1;
constexpr int kClockBoottime = 7;

void put(const char *s) { sys(__NR_write, 1, L(s), (long)strlen(s)); }

} // namespace

int main(int, char **, char **)
{
    timespec mono = {}, boot = {};
    if (sys(__NR_clock_gettime, kClockMonotonic, L(&mono)) != 0 ||
        sys(__NR_clock_gettime, kClockBoottime, L(&boot)) != 0) {
        put("clocks: clock_gettime failed\n");
        return 1;
    }
    char buf[24];
    put("monotonic ");
    put(utoa((unsigned long)mono.tv_sec, buf));
    put(" boottime ");
    put(utoa((unsigned long)boot.tv_sec, buf));
    put("\n");
    return 0;
}
