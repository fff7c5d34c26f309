// What the pipeline's own files share and nobody else sees.
#pragma once

#include <tovix/oflux.h>

namespace oflux {

// A CPU's pipeline record; NULL for another CPU before the per-CPU areas
// exist.
struct oflux_percpu_data *oflux_cpu_data(unsigned int cpu);

// Clears a domain's IRQ table and legacy context and installs the
// critical-section IPI in it.
void init_stage(struct oflux_domain *ipd);

// A CPU's stage of a domain.
static inline struct oflux_percpu_domain_data *oflux_cpu_context(unsigned int cpu, struct oflux_domain *ipd)
{
    struct oflux_percpu_data *c = oflux_cpu_data(cpu);
    if (!c)
        return nullptr;
    return reinterpret_cast<struct oflux_percpu_domain_data *>(reinterpret_cast<char *>(c) + ipd->context_offset);
}

} // namespace oflux
