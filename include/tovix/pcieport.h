// PCI Express port services: the "pcieport" driver binds Root Ports and the
// ports of switches and hangs one child device per service (PME, error
// reporting, native hot plug, virtual channel) on the "pci_express" bus.
// Service drivers register on that bus and are matched by service bit and
// port type.  The port driver relays its power and error-recovery callbacks
// to the service drivers bound below it.
#pragma once

#include <tovix/device.h>
#include <tovix/pci.h>
#include <tovix/types.h>

// Port types (device/port type field of the Express capability).
#define PCIE_ANY_PORT (-1)
#define PCIE_RC_PORT 4       // Root Port
#define PCIE_SW_UPSTREAM_PORT 5
#define PCIE_SW_DOWNSTREAM_PORT 6

// Service bits, in the order the port driver creates their devices.
#define PCIE_PORT_SERVICE_PME_SHIFT 0
#define PCIE_PORT_SERVICE_PME (1 << PCIE_PORT_SERVICE_PME_SHIFT)
#define PCIE_PORT_SERVICE_AER_SHIFT 1
#define PCIE_PORT_SERVICE_AER (1 << PCIE_PORT_SERVICE_AER_SHIFT)
#define PCIE_PORT_SERVICE_HP_SHIFT 2
#define PCIE_PORT_SERVICE_HP (1 << PCIE_PORT_SERVICE_HP_SHIFT)
#define PCIE_PORT_SERVICE_VC_SHIFT 3
#define PCIE_PORT_SERVICE_VC (1 << PCIE_PORT_SERVICE_VC_SHIFT)
#define PCIE_PORT_DEVICE_MAXSERVICES 4

// One service of one port.
struct pcie_device {
    int irq;                 // -1: the service has no interrupt
    struct pci_dev *port;
    u32 service;             // its one service bit
    void *priv_data;         // the bound service driver's
    struct device device;    // on "pci_express", parent the port
};

#define to_pcie_device(d) container_of(d, struct pcie_device, device)

static inline void set_service_data(struct pcie_device *dev, void *data) { dev->priv_data = data; }
static inline void *get_service_data(struct pcie_device *dev) { return dev->priv_data; }

struct pcie_port_service_driver {
    const char *name;
    int (*probe)(struct pcie_device *dev);
    void (*remove)(struct pcie_device *dev);
    int (*suspend)(struct pcie_device *dev);
    int (*resume)(struct pcie_device *dev);
    const struct pci_error_handlers *err_handler;
    // Resets the link below a port for error recovery.
    pci_ers_result_t (*reset_link)(struct pci_dev *dev);
    int port_type;           // PCIE_ANY_PORT or one port type
    u32 service;
    struct device_driver driver;
};

#define to_service_driver(d) container_of(d, struct pcie_port_service_driver, driver)

extern "C" {

extern struct bus_type pcie_port_bus_type;
extern bool pcie_ports_disabled;
extern bool pcie_ports_auto;
extern bool pcie_pme_msi_disabled;
extern bool pciehp_msi_disabled;

int pcie_port_service_register(struct pcie_port_service_driver *drv);
void pcie_port_service_unregister(struct pcie_port_service_driver *drv);

int pcie_port_bus_register(void);
void pcie_port_bus_unregister(void);

int pcie_port_device_register(struct pci_dev *port);
void pcie_port_device_remove(struct pci_dev *port);
int pcie_port_device_suspend(struct device *dev);
int pcie_port_device_resume(struct device *dev);
int pcie_port_acpi_setup(struct pci_dev *port, int *mask);
void pcie_clear_root_pme_status(struct pci_dev *port);

// The PME service keeps the port's interrupt off until it binds.
void pcie_pme_interrupt_enable(struct pci_dev *port, bool enable);

} // extern "C"
