// Stand-ins for the clock core until its own file is merged.
#include <tovix/clk-provider.h>
#include <tovix/errno.h>

extern "C" {

struct clk *clk_register(struct device *, struct clk_hw *) // SCAFFOLD
{                                                            // SCAFFOLD
    return static_cast<struct clk *>(ERR_PTR(-ENOSYS));      // SCAFFOLD
}                                                            // SCAFFOLD
const char *__clk_get_name(struct clk *) { return nullptr; }            // SCAFFOLD
u8 __clk_get_num_parents(struct clk *) { return 0; }                    // SCAFFOLD
struct clk *__clk_get_parent(struct clk *) { return nullptr; }          // SCAFFOLD
unsigned long __clk_get_flags(struct clk *) { return 0; }               // SCAFFOLD
long __clk_round_rate(struct clk *, unsigned long) { return 0; }        // SCAFFOLD
long __clk_mux_determine_rate(struct clk_hw *, unsigned long, unsigned long *, struct clk **) // SCAFFOLD
{                                                                       // SCAFFOLD
    return 0;                                                           // SCAFFOLD
}                                                                       // SCAFFOLD

} // extern "C"
