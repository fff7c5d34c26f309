// label cache (first version)
#include "include/netport.h"
