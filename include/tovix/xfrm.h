// IPsec: everything a caller of the framework needs in one include.
#pragma once

#include <tovix/flow_cache.h>
#include <tovix/xfrm_policy.h>
#include <tovix/xfrm_state.h>
#include <tovix/xfrm_glue.h>
