// label cache (first version)
#include "include/netif.h"
