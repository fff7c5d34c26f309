// Puts the software bus's AGP 3.0 bridge (agp_swb_fixture.h) on the bus
// and registers it with the AGP core when loaded, so that /dev/agpgart
// exists for a user program; unloading takes it off again.
#include <tovix/module.h>

#include "agp_swb_fixture.h"

namespace {

agp_swb::fixture bridge_fixture;

int agp_swb_test_init(void) { return agp_swb::add(&bridge_fixture); }

void agp_swb_test_exit(void) { agp_swb::remove(&bridge_fixture); }

} // namespace

module_init(agp_swb_test_init);
module_exit(agp_swb_test_exit);
