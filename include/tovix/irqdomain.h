// IRQ domains: the translation between one interrupt controller's own
// line numbers (hwirq) and the system's IRQ numbers.
//
// A controller driver creates a domain with its operations and asks it
// for the IRQ of a hardware line; the domain allocates the descriptor,
// lets the driver's `map` bind chip and flow handler, and records the
// reverse mapping.  Lines below `revmap_size` are found in a linear table,
// the rest in a radix tree.  Creation, removal and association sleep
// (irq_domain_mutex); irq_find_mapping takes no lock and may run in
// interrupt context.
#pragma once

#include <tovix/irq.h>
#include <tovix/list.h>
#include <tovix/radix-tree.h>
#include <tovix/types.h>

struct irq_domain;
struct irq_domain_chip_generic;

// The firmware node is opaque here: a controller's identity token.
struct device_node;

#define IRQ_DOMAIN_MAX_PARAMS 16

// A firmware interrupt specifier: node and up to 16 cells.
struct of_phandle_args {
    struct device_node *np;
    int args_count;
    u32 args[IRQ_DOMAIN_MAX_PARAMS];
};

struct irq_domain_ops {
    // Default: the domain's of_node equals node and is not NULL.
    int (*match)(struct irq_domain *d, struct device_node *node);
    // Bind chip and handler; -EPERM refuses without a log line.
    int (*map)(struct irq_domain *d, unsigned int virq, unsigned long hw);
    void (*unmap)(struct irq_domain *d, unsigned int virq);
    int (*xlate)(struct irq_domain *d, struct device_node *node, const u32 *intspec, unsigned int intsize,
                 unsigned long *out_hwirq, unsigned int *out_type);
};

struct irq_domain {
    struct list_head link;
    const char *name;
    const struct irq_domain_ops *ops;
    void *host_data;
    struct device_node *of_node;
    struct irq_domain_chip_generic *gc;
    unsigned long hwirq_max;
    unsigned int revmap_direct_max_irq;
    unsigned int revmap_size;
    struct radix_tree_root revmap_tree;
    unsigned int linear_revmap[];
};

extern "C" {

extern const struct irq_domain_ops irq_domain_simple_ops;

struct irq_domain *__irq_domain_add(struct device_node *of_node, int size, unsigned long hwirq_max,
                                    int direct_max, const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size, unsigned int first_irq,
                                         const struct irq_domain_ops *ops, void *host_data);
struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size, unsigned int first_irq,
                                         unsigned long first_hwirq, const struct irq_domain_ops *ops,
                                         void *host_data);
void irq_domain_remove(struct irq_domain *domain);
struct irq_domain *irq_find_host(struct device_node *node);
void irq_set_default_host(struct irq_domain *host);

int irq_domain_associate(struct irq_domain *domain, unsigned int irq, unsigned long hwirq);
void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
                               int count);
int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base,
                               int count);

unsigned int irq_create_mapping(struct irq_domain *host, unsigned long hwirq);
unsigned int irq_create_direct_mapping(struct irq_domain *host);
unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data);
void irq_dispose_mapping(unsigned int virq);
unsigned int irq_find_mapping(struct irq_domain *host, unsigned long hwirq);

int irq_domain_xlate_onecell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                             unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(struct irq_domain *d, struct device_node *ctrlr, const u32 *intspec,
                                unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type);

// The generic-chip domain operations (map: irq_map_generic_chip).
extern const struct irq_domain_ops irq_generic_chip_ops;

} // extern "C"

static inline struct irq_domain *irq_domain_add_linear(struct device_node *of_node, unsigned int size,
                                                       const struct irq_domain_ops *ops, void *host_data)
{
    return __irq_domain_add(of_node, (int)size, size, 0, ops, host_data);
}
static inline struct irq_domain *irq_domain_add_nomap(struct device_node *of_node, unsigned int max_irq,
                                                      const struct irq_domain_ops *ops, void *host_data)
{
    return __irq_domain_add(of_node, 0, max_irq, (int)max_irq, ops, host_data);
}
static inline struct irq_domain *irq_domain_add_tree(struct device_node *of_node,
                                                     const struct irq_domain_ops *ops, void *host_data)
{
    return __irq_domain_add(of_node, 0, ~0ul, 0, ops, host_data);
}
