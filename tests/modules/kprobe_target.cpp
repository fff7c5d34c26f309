// Text for kprobe_test.ko to probe in another module: unloading this one
// while the probes stand makes them gone.
#include <tovix/compiler.h>
#include <tovix/module.h>
#include <tovix/printk.h>

extern "C" __attribute__((noipa)) int kprobe_target_fn(int a, int b, int c, int d)
{
    return a + b + c + d;
}

namespace {

int kprobe_target_init()
{
    printk(KERN_INFO "kprobe_target: %d\n", kprobe_target_fn(1, 2, 3, 4));
    return 0;
}

void kprobe_target_exit() {}

} // namespace

module_init(kprobe_target_init);
module_exit(kprobe_target_exit);
