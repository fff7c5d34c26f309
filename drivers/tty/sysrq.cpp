// The magic SysRq keys need the keyboard and the handlers behind them,
// none of which is built: a key that reaches here does nothing.
#include <tovix/not_built.h>
#include <tovix/tty.h>

extern "C" void handle_sysrq(int key)
{
    (void)key;
    NOT_BUILT("magic SysRq keys (handle_sysrq)");
}
