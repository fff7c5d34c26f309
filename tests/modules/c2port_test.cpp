// A board for the C2 port core: one port "c2port_test" whose pin
// operations drive a C2 target modelled at the pin level (identifiers
// 0x16 and 0x02, 512 bytes of flash in two blocks).  Knobs, as writable
// parameters: `stuck` keeps the data line low where the target should
// raise it, `bad_status` answers flash commands with a status other than
// 0x0D.  `pin_ops` counts every pin operation, so a test can tell that a
// refused request never touched the lines.
#include <tovix/c2port.h>

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/gfp.h>

#include <new>

#include "../host/mevolo/c2target_sim.h"

namespace {

c2sim::target *board_target;
struct c2port_device *board_port;

int stuck;
int bad_status;
unsigned long pin_ops;

// The knobs are read on every operation, the counter written back.
c2sim::target &tgt()
{
    board_target->stuck = stuck;
    board_target->bad_status = bad_status;
    return *board_target;
}

void count() { pin_ops = board_target->pin_ops; }

void board_access(struct c2port_device *, int status)
{
    tgt().set_access(status);
    count();
}
void board_c2d_dir(struct c2port_device *, int dir)
{
    tgt().set_dir(dir);
    count();
}
int board_c2d_get(struct c2port_device *)
{
    int v = tgt().get_d();
    count();
    return v;
}
void board_c2d_set(struct c2port_device *, int status)
{
    tgt().set_d(status);
    count();
}
void board_c2ck_set(struct c2port_device *, int status)
{
    tgt().set_ck(status);
    count();
}

struct c2port_ops board_ops = {
    256, 2, board_access, board_c2d_dir, board_c2d_get, board_c2d_set, board_c2ck_set,
};

char board_name[] = "c2port_test";

} // namespace

module_param(stuck, int, 0644);
module_param(bad_status, int, 0644);
module_param(pin_ops, ulong, 0444);

static int __init c2port_test_init(void)
{
    void *mem = kzalloc(sizeof(c2sim::target), GFP_KERNEL_CTX);
    if (!mem)
        return -ENOMEM;
    board_target = new (mem) c2sim::target();

    // An incomplete table is refused before anything is allocated.
    struct c2port_ops partial = board_ops;
    partial.c2d_get = nullptr;
    if (c2port_device_register(board_name, &partial, nullptr) != ERR_PTR(-EINVAL) ||
        c2port_device_register(board_name, nullptr, nullptr) != ERR_PTR(-EINVAL)) {
        pr_err("c2port_test: an incomplete pin table was taken\n");
        kfree(mem);
        return -EINVAL;
    }

    board_port = c2port_device_register(board_name, &board_ops, nullptr);
    if (IS_ERR(board_port)) {
        kfree(mem);
        return int(PTR_ERR(board_port));
    }
    pr_info("c2port_test: target on c2port%d\n", board_port->id);
    return 0;
}

static void c2port_test_exit(void)
{
    c2port_device_unregister(board_port);
    kfree(board_target);
}

module_init(c2port_test_init);
module_exit(c2port_test_exit);

MODULE_INFO(description, "A simulated C2 target for the C2 port core's tests");
