// Clock consumers: the handle a driver gets for one of its device's clocks.
//
// A clock must be prepared (may sleep) before it is enabled (atomic, callable
// with interrupts off), and each count held on a clock holds one count on its
// parent, up to the root.  A null clock is accepted everywhere and does
// nothing; clk_unprepare and clk_disable also ignore error pointers.
//
// Rate changes ask the listeners of every clock whose rate would change
// first (CLK_RATE_PRE_CHANGE); a listener vetoes by answering with the
// chain's stop bit, then every listener of the plan hears
// CLK_RATE_ABORT_CHANGE and the change fails with -EBUSY.  Listeners run
// under the framework's prepare lock and may call back into it.
#pragma once

#include <tovix/notifier.h>
#include <tovix/types.h>

struct clk;
struct device;

// Rate-change messages given to listeners.
constexpr unsigned long CLK_RATE_PRE_CHANGE = 1;
constexpr unsigned long CLK_RATE_POST_CHANGE = 2;
constexpr unsigned long CLK_RATE_ABORT_CHANGE = 4;

extern "C" {

// What a listener is told: the clock and its rate before and after.
struct clk_notifier_data {
    struct clk *clk;
    unsigned long old_rate;
    unsigned long new_rate;
};

int clk_prepare(struct clk *clk);
void clk_unprepare(struct clk *clk);
int clk_enable(struct clk *clk);
void clk_disable(struct clk *clk);

unsigned long clk_get_rate(struct clk *clk);
unsigned long clk_get_accuracy(struct clk *clk);
long clk_round_rate(struct clk *clk, unsigned long rate);
int clk_set_rate(struct clk *clk, unsigned long rate);
struct clk *clk_get_parent(struct clk *clk);
int clk_set_parent(struct clk *clk, struct clk *parent);

int clk_notifier_register(struct clk *clk, struct notifier_block *nb);
int clk_notifier_unregister(struct clk *clk, struct notifier_block *nb);

// Lookup by device and connection name (either may be absent).  The lookup
// takes no reference: stop using a clock before its provider unregisters it.
struct clk *clk_get(struct device *dev, const char *con_id);
struct clk *clk_get_sys(const char *dev_id, const char *con_id);
void clk_put(struct clk *clk);

// Managed lookup: given back when the device's managed resources go.
struct clk *devm_clk_get(struct device *dev, const char *id);
void devm_clk_put(struct device *dev, struct clk *clk);

// Adds an entry naming the clock of (dev, id) as (alias_dev_name, alias).
int clk_add_alias(const char *alias, const char *alias_dev_name, const char *id, struct device *dev);

} // extern "C"
