// Signal descriptors: the hook the signal code calls when a signal-handler
// table goes away.
#pragma once

struct sighand_struct;

extern "C" {
// Pollers still hooked on the table's descriptor queue unhook: they are
// woken with POLLHUP and the freeing bit.
void signalfd_cleanup(struct sighand_struct *sighand);
}
