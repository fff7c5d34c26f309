// Stand-ins for calls into work that other branches deliver; every
// definition here goes at merge.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/pm.h>
#include <tovix/pm_runtime.h>
#include <tovix/workqueue.h>

extern "C" {

// (pm_wq: kernel/power/main.cpp on the h-pmcore branch)


} // extern "C"
