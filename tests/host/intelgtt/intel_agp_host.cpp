// intel-agp.cpp with its outside services renamed (see intelgtt_host_names.h).
#include "intelgtt_host_names.h"

#include "../../../drivers/char/agp/intel-agp.cpp"
