// Stand-ins for services of other areas not yet merged into this branch.
#include <tovix/agp_backend.h>

extern "C" {
struct agp_bridge_data *agp_bridge; // SCAFFOLD
}
