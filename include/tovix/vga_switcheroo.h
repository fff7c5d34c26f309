// GPU switching: on a machine whose display is multiplexed between an
// integrated and a discrete GPU, the two graphics drivers (clients), their
// HDMI audio functions (audio clients) and one platform handler (the
// multiplexer and the discrete GPU's power) register here.  Once a handler
// and exactly two graphics clients are present the service is active: it
// decides which GPU drives the display, powers the other down and up,
// moves the frame-buffer consoles to the new GPU, and offers the debugfs
// file vgaswitcheroo/switch to read the state and issue commands.
//
// Registration, the switch file and delayed-switch completion sleep on one
// mutex; vga_switcheroo_get_client_state(), vga_switcheroo_set_dynamic_switch()
// and the run-time power operations read the client list without it.
#pragma once

#include <tovix/types.h>

struct pci_dev;
struct fb_info;
struct device;
struct dev_pm_domain;

enum vga_switcheroo_state {
    VGA_SWITCHEROO_OFF = 0,
    VGA_SWITCHEROO_ON = 1,
    // Only the service's answers: not yet active, no such client.
    VGA_SWITCHEROO_INIT = 2,
    VGA_SWITCHEROO_NOT_FOUND = 3,
};

// -1 (not yet known) is also a client's id; the audio bit marks the audio
// client of the GPU whose id is in the low byte.
enum vga_switcheroo_client_id {
    VGA_SWITCHEROO_IGD = 0,
    VGA_SWITCHEROO_DIS = 1,
    VGA_SWITCHEROO_MAX_CLIENTS = 2,
};
constexpr int VGA_SWITCHEROO_UNKNOWN_ID = -1;
constexpr int VGA_SWITCHEROO_AUDIO_BIT = 0x100;

// The platform's multiplexer and power control.
struct vga_switcheroo_handler {
    int (*switchto)(enum vga_switcheroo_client_id id);                                   // 0 or error
    int (*power_state)(enum vga_switcheroo_client_id id, enum vga_switcheroo_state state); // optional
    int (*init)(void);                                                                   // optional
    int (*get_client_id)(struct pci_dev *pdev);                                           // negative on failure
};

// A client driver's operations.
struct vga_switcheroo_client_ops {
    void (*set_gpu_state)(struct pci_dev *pdev, enum vga_switcheroo_state state);
    void (*reprobe)(struct pci_dev *pdev); // optional: after a switch to this GPU
    bool (*can_switch)(struct pci_dev *pdev); // may it be switched away from now
};

extern "C" {

// -EINVAL when a handler is already registered, else 0.
int vga_switcheroo_register_handler(struct vga_switcheroo_handler *handler);
void vga_switcheroo_unregister_handler(void);

// A graphics client, id unknown until the service enables; active when it
// is the VGA arbiter's default device.  -ENOMEM or 0.
int vga_switcheroo_register_client(struct pci_dev *pdev, const struct vga_switcheroo_client_ops *ops,
                                   bool driver_power_control);
// The audio function of the GPU `id`; no driver power control.
int vga_switcheroo_register_audio_client(struct pci_dev *pdev, const struct vga_switcheroo_client_ops *ops,
                                         int id, bool active);
void vga_switcheroo_unregister_client(struct pci_dev *pdev);

// The frame buffer the consoles move to when this client becomes active.
void vga_switcheroo_client_fb_set(struct pci_dev *pdev, struct fb_info *info);

// VGA_SWITCHEROO_NOT_FOUND, VGA_SWITCHEROO_INIT while inactive, else the
// client's power state.
int vga_switcheroo_get_client_state(struct pci_dev *pdev);

// Completes a pending delayed switch: 0, or -EINVAL when none is pending
// or it cannot be done now (it then stays pending).
int vga_switcheroo_process_delayed_switch(void);

// A client with driver power control reports its power state (its audio
// client follows).
void vga_switcheroo_set_dynamic_switch(struct pci_dev *pdev, enum vga_switcheroo_state dynamic);

// Run-time power through the service for a client with driver power
// control: `domain` gets a copy of the bus's operations with run-time
// suspend and resume replaced.  -EINVAL (no domain) when the bus has none.
int vga_switcheroo_init_domain_pm_ops(struct device *dev, struct dev_pm_domain *domain);
void vga_switcheroo_fini_domain_pm_ops(struct device *dev);
// The same for an HDMI audio function: only run-time resume is replaced.
int vga_switcheroo_init_domain_pm_optimus_hdmi_audio(struct device *dev, struct dev_pm_domain *domain);

} // extern "C"
