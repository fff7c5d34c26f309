// The Intel AGP and GTT units are built into the host tests with every
// service they reach outside themselves renamed, so that this program's
// fakes (intelgtt_fake.cpp) stand in for them without meeting the other
// host tests' fakes of the same services.  Included first by the wrapper
// units and by the fakes; only names that no standard header uses.
#pragma once

// The host library headers first, as every batch of the host program has them.
#include <host_unity_std.h>

#define __alloc_pages_nodemask igtt___alloc_pages_nodemask
#define __free_pages igtt___free_pages
#define __get_free_pages igtt___get_free_pages
#define free_pages igtt_free_pages
#define put_page igtt_put_page
#define mem_map igtt_mem_map
#define contig_page_data igtt_contig_page_data
#define set_pages_uc igtt_set_pages_uc
#define set_pages_wb igtt_set_pages_wb
#define ioremap_nocache igtt_ioremap_nocache
#define ioremap_wc igtt_ioremap_wc
#define iounmap igtt_iounmap
#define __udelay igtt___udelay
#define wbinvd_on_all_cpus igtt_wbinvd_on_all_cpus
#define dma_set_mask igtt_dma_set_mask
#define iomem_resource igtt_iomem_resource
#define request_resource igtt_request_resource
#define release_resource igtt_release_resource
#define sg_next igtt_sg_next

#define _dev_info igtt__dev_info
#define dev_err igtt_dev_err
#define dev_warn igtt_dev_warn
#define dev_emerg igtt_dev_emerg

#define pci_bus_read_config_byte igtt_pci_bus_read_config_byte
#define pci_bus_read_config_word igtt_pci_bus_read_config_word
#define pci_bus_read_config_dword igtt_pci_bus_read_config_dword
#define pci_bus_write_config_byte igtt_pci_bus_write_config_byte
#define pci_bus_write_config_word igtt_pci_bus_write_config_word
#define pci_bus_write_config_dword igtt_pci_bus_write_config_dword
#define pci_find_capability igtt_pci_find_capability
#define pci_assign_resource igtt_pci_assign_resource
#define pci_enable_device igtt_pci_enable_device
#define pcibios_resource_to_bus igtt_pcibios_resource_to_bus
#define pci_bus_alloc_resource igtt_pci_bus_alloc_resource
#define pcibios_align_resource igtt_pcibios_align_resource
#define pci_mem_start igtt_pci_mem_start
#define pci_get_device igtt_pci_get_device
#define pci_dev_get igtt_pci_dev_get
#define pci_dev_put igtt_pci_dev_put
#define __pci_register_driver igtt___pci_register_driver

#define agp_bridge igtt_agp_bridge
#define agp_off igtt_agp_off
#define agp_alloc_bridge igtt_agp_alloc_bridge
#define agp_put_bridge igtt_agp_put_bridge
#define agp_add_bridge igtt_agp_add_bridge
#define agp_remove_bridge igtt_agp_remove_bridge
#define agp_check_insert_range igtt_agp_check_insert_range
#define agp_create_memory igtt_agp_create_memory
#define agp_free_page_array igtt_agp_free_page_array
#define agp_free_key igtt_agp_free_key
#define agp_get_key igtt_agp_get_key
#define global_cache_flush igtt_global_cache_flush
#define agp_generic_enable igtt_agp_generic_enable
#define agp_generic_alloc_by_type igtt_agp_generic_alloc_by_type
#define agp_generic_alloc_page igtt_agp_generic_alloc_page
#define agp_generic_alloc_pages igtt_agp_generic_alloc_pages
#define agp_generic_create_gatt_table igtt_agp_generic_create_gatt_table
#define agp_generic_destroy_page igtt_agp_generic_destroy_page
#define agp_generic_destroy_pages igtt_agp_generic_destroy_pages
#define agp_generic_free_by_type igtt_agp_generic_free_by_type
#define agp_generic_free_gatt_table igtt_agp_generic_free_gatt_table
#define agp_generic_insert_memory igtt_agp_generic_insert_memory
#define agp_generic_mask_memory igtt_agp_generic_mask_memory
#define agp_generic_remove_memory igtt_agp_generic_remove_memory
#define agp_generic_type_to_mask_type igtt_agp_generic_type_to_mask_type

// The units' own entry points, so that a later host test of the real
// drivers' neighbours cannot meet them either.
#define intel_gmch_probe igtt_intel_gmch_probe
#define intel_gmch_remove igtt_intel_gmch_remove
#define intel_enable_gtt igtt_intel_enable_gtt
#define intel_gtt_get igtt_intel_gtt_get
#define intel_gtt_insert_sg_entries igtt_intel_gtt_insert_sg_entries
#define intel_gtt_clear_range igtt_intel_gtt_clear_range
#define intel_gtt_chipset_flush igtt_intel_gtt_chipset_flush
#define agp_intel_probe igtt_agp_intel_probe
#define agp_intel_remove igtt_agp_intel_remove
#define agp_intel_resume igtt_agp_intel_resume
