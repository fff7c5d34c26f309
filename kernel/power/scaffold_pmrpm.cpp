// Stand-ins for calls into work that other branches deliver; every
// definition here goes at merge.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/pm.h>
#include <tovix/pm_runtime.h>
#include <tovix/workqueue.h>

extern "C" {

struct workqueue_struct *pm_wq; // SCAFFOLD

// SCAFFOLD
static int scaffold_pm_wq_init(void)
{
    pm_wq = alloc_workqueue("pm", WQ_FREEZABLE, 0);
    return pm_wq ? 0 : -ENOMEM;
}
core_initcall(scaffold_pm_wq_init); // SCAFFOLD


} // extern "C"
