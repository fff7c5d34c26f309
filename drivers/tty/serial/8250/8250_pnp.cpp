// Serial ports described by Plug and Play.  Without the PnP layer there
// are no such devices: nothing is bound, and the driver's start-up goes on
// with the legacy ports (a failure here would undo the serial
// registration).
#include <tovix/not_built.h>

#include "8250.h"

int serial8250_pnp_init(void)
{
    NOT_BUILT("Plug and Play serial ports (no PnP layer: no devices)");
    return 0;
}

void serial8250_pnp_exit(void) {}
