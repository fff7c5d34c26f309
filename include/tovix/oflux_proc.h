// /proc/oflux: the pipeline's release and one file per domain showing its
// IRQ table.
#pragma once

struct oflux_domain;
struct proc_dir_entry;

extern "C" {
extern struct proc_dir_entry *oflux_proc_root;
// The directory, "version" and the root domain's file (start-up).
void __oflux_init_proc(void);
// A domain's file: added at its registration, removed at unregistration
// (called with the domain's mutex held, so readers finish first).
void __oflux_add_domain_proc(struct oflux_domain *ipd);
void __oflux_remove_domain_proc(struct oflux_domain *ipd);
// True when the virtual IRQ is handed out (oflux_alloc_virq).
bool __oflux_virq_allocated(unsigned int virq);
}
