// What the hardware-monitoring class keeps to itself and its tests.
#pragma once

struct pci_dev;

// Opens the sensor chip's wide generic port on the one board whose
// firmware leaves it shut; any other device is left untouched.
void hwmon_open_wide_port(struct pci_dev *sb);
