// Inside PnP ACPI: the resource parser and encoder the protocol uses.
#pragma once

#include <tovix/acpi/kit_rs.h>
#include <tovix/pnp.h>

int pnpacpi_parse_allocated_resource(struct pnp_dev *dev);
int pnpacpi_parse_resource_option_data(struct pnp_dev *dev);
int pnpacpi_build_resource_template(struct pnp_dev *dev, struct acpi_buffer *buffer);
int pnpacpi_encode_resources(struct pnp_dev *dev, struct acpi_buffer *buffer);
int pnpacpi_is_disabled(void);
