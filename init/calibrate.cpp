// Delay-loop calibration.  Only the preset from "lpj=" exists so far; the
// measurement itself needs the tick.
#include <tovix/delay.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>

extern "C" {
unsigned long preset_lpj;
}

namespace {

int lpj_setup(char *str)
{
    preset_lpj = simple_strtoul(str, nullptr, 0);
    return 1;
}

} // namespace

__setup("lpj=", lpj_setup);
