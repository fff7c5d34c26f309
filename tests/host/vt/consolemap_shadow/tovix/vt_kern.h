// Host build of the console maps: the one console-core call they make.
#pragma once

#include <tovix/console_struct.h>

extern "C" bool vc_cons_allocated(unsigned int i);
