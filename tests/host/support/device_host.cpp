// The device model for the host tests: portable code registers its bus,
// device and attribute files at start-up, which the host tests never run;
// these answer success so that the code links.
#include <tovix/device.h>

extern "C" {

int subsys_system_register(struct bus_type *, const struct attribute_group **) { return 0; }
int device_register(struct device *) { return 0; }
int device_create_file(struct device *, const struct device_attribute *) { return 0; }

} // extern "C"
