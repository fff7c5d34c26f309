// DMA request lines described by ACPI.
//
// A controller whose device has an ACPI companion registers a translation
// function; a consumer's FixedDMA resources name a channel and a request
// line, and the consumer's requests by index (or by the names "tx" = 0 and
// "rx" = 1) are translated by the controller whose request-line range (from
// the CSRT group that matches the controller's window and interrupt)
// contains that line.  The registry takes one mutex: callers may sleep.
#pragma once

#include <tovix/dmaengine.h>
#include <tovix/list.h>
#include <tovix/types.h>

struct device;

extern "C" {

// What a consumer's FixedDMA resource asks for.  `slave_id` is relative to
// the controller's first request line when the controller has a range.
struct acpi_dma_spec {
    int chan_id;
    int slave_id;
    struct device *dev; // the controller's device
};

struct acpi_dma {
    struct list_head dma_controllers;
    struct device *dev;
    struct dma_chan *(*acpi_dma_xlate)(struct acpi_dma_spec *spec, struct acpi_dma *adma);
    void *data;
    unsigned short base_request_line;
    unsigned short end_request_line; // both 0: no range, every line is asked
};

// `data` of acpi_dma_simple_xlate().
struct acpi_dma_filter_info {
    dma_cap_mask_t dma_cap;
    dma_filter_fn filter_fn;
};

int acpi_dma_controller_register(struct device *dev,
                                 struct dma_chan *(*acpi_dma_xlate)(struct acpi_dma_spec *, struct acpi_dma *),
                                 void *data);
int acpi_dma_controller_free(struct device *dev);
int devm_acpi_dma_controller_register(struct device *dev,
                                      struct dma_chan *(*acpi_dma_xlate)(struct acpi_dma_spec *,
                                                                         struct acpi_dma *),
                                      void *data);
void devm_acpi_dma_controller_free(struct device *dev);

// Channel or error pointer (-ENODEV: no such resource; -EPROBE_DEFER: no
// controller gives a channel yet).
struct dma_chan *acpi_dma_request_slave_chan_by_index(struct device *dev, size_t index);
struct dma_chan *acpi_dma_request_slave_chan_by_name(struct device *dev, const char *name);

// Requests a channel with the filter of the `acpi_dma_filter_info` in
// `adma->data`, handing the filter the spec.
struct dma_chan *acpi_dma_simple_xlate(struct acpi_dma_spec *dma_spec, struct acpi_dma *adma);

} // extern "C"
