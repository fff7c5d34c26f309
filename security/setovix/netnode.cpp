// label cache (first version)
#include "include/netnode.h"
