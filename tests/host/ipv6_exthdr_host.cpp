// The extension-header walks and options parser as the host test program
// links them.
#include "kernel_widths.h"

#include "../../net/ipv6/exthdrs_core.cpp"
