// The execution domain every task starts in.
#include <tovix/personality.h>

extern "C" {
exec_domain default_exec_domain = {
    .name = "Tovix",
    .pers_low = 0,
    .pers_high = 0,
    .next = nullptr,
};
}
