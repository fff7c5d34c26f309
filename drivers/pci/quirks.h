// The fix-up hooks of the PCI quirk table, the x86 ones among them, and
// the state they share.  The hooks are named here so that the table in
// quirks.cpp and arch/x86/pci/fixup.cpp agree on them; nothing outside the
// quirk code calls a hook directly.
#pragma once

#include <tovix/pci.h>

extern "C" {

// Final-phase fix-ups run only once the start-up step has set this.
extern bool pci_apply_fixup_final_quirks;
extern int asus_hides_smbus;
extern void __iomem *asus_rcba_base;
extern int via_vlink_dev_lo;
extern int via_vlink_dev_hi;
extern u16 toshiba_line_size;
extern int quirk_aspm_offset[48];
extern struct pci_ops quirk_pcie_aspm_ops;

// The rows a phase's linker section holds, [start, end): those of the
// quirk table and those other files place.  Empty for a pass with none.
struct pci_fixup_range {
    const struct pci_fixup *start, *end;
};
struct pci_fixup_range pci_fixup_section(enum pci_fixup_pass pass);

// Whether a row's vendor, device and class pattern takes the function.
bool pci_fixup_match(const struct pci_fixup *f, const struct pci_dev *dev);

// Claims an I/O range a chipset decodes behind a register of its own as
// resource `nr` of the function.
void quirk_io_region(struct pci_dev *dev, int port, unsigned int size, int nr, const char *name);

// The rows of each phase, in table order.
extern const struct pci_fixup quirk_rows_early[33];
extern const struct pci_fixup quirk_rows_header[189];
extern const struct pci_fixup quirk_rows_final[131];
extern const struct pci_fixup quirk_rows_enable[3];
extern const struct pci_fixup quirk_rows_resume[26];
extern const struct pci_fixup quirk_rows_resume_early[37];
extern const struct pci_fixup quirk_rows_suspend[1];

int pci_apply_final_quirks(void);

void fixup_ti816x_class(struct pci_dev *dev);
void ricoh_mmc_fixup_r5c832(struct pci_dev *dev);
void ricoh_mmc_fixup_rl5c476(struct pci_dev *dev);
void quirk_unhide_mch_dev6(struct pci_dev *dev);
void quirk_pcie_pxh(struct pci_dev *dev);
void quirk_jmicron_ata(struct pci_dev *dev);
void quirk_no_ata_d3(struct pci_dev *dev);
void quirk_ide_samemode(struct pci_dev *dev);
void quirk_svwks_csb5ide(struct pci_dev *dev);
void quirk_mmio_always_on(struct pci_dev *dev);
void acpi_pm_check_graylist(struct pci_dev *dev);
void acpi_pm_check_blacklist(struct pci_dev *dev);
void sb600_disable_hpet_bar(struct pci_dev *dev);
void pci_early_fixup_cyrix_5530(struct pci_dev *dev);
void force_disable_hpet_msi(struct pci_dev *dev);
void nvidia_force_enable_hpet(struct pci_dev *dev);
void ati_force_enable_hpet(struct pci_dev *dev);
void vt8237_force_enable_hpet(struct pci_dev *dev);
void old_ich_force_enable_hpet(struct pci_dev *dev);
void old_ich_force_enable_hpet_user(struct pci_dev *dev);
void ich_force_enable_hpet(struct pci_dev *dev);
void quirk_use_pcie_bridge_dma_alias(struct pci_dev *dev);
void quirk_dma_func1_alias(struct pci_dev *dev);
void quirk_dma_func0_alias(struct pci_dev *dev);
void quirk_broken_intx_masking(struct pci_dev *dev);
void quirk_intel_ntb(struct pci_dev *dev);
void quirk_intel_mc_errata(struct pci_dev *dev);
void fixup_mpss_256(struct pci_dev *dev);
void quirk_hotplug_bridge(struct pci_dev *dev);
void quirk_p64h2_1k_io(struct pci_dev *dev);
void fixup_rev1_53c810(struct pci_dev *dev);
void quirk_netmos(struct pci_dev *dev);
void quirk_plx_pci9050(struct pci_dev *dev);
void quirk_tc86c001_ide(struct pci_dev *dev);
void quirk_alder_ioapic(struct pci_dev *dev);
void asus_hides_ac97_lpc(struct pci_dev *dev);
void quirk_sis_503(struct pci_dev *dev);
void quirk_sis_96x_smbus(struct pci_dev *dev);
void asus_hides_smbus_lpc_ich6(struct pci_dev *dev);
void asus_hides_smbus_lpc(struct pci_dev *dev);
void asus_hides_smbus_hostbridge(struct pci_dev *dev);
void quirk_eisa_bridge(struct pci_dev *dev);
void quirk_amd_ide_mode(struct pci_dev *dev);
void quirk_transparent_bridge(struct pci_dev *dev);
void quirk_dunord(struct pci_dev *dev);
void quirk_vt82c598_id(struct pci_dev *dev);
void quirk_via_bridge(struct pci_dev *dev);
void quirk_via_acpi(struct pci_dev *dev);
void quirk_vt8235_acpi(struct pci_dev *dev);
void quirk_vt82c686_acpi(struct pci_dev *dev);
void quirk_vt82c586_acpi(struct pci_dev *dev);
void quirk_ich7_lpc(struct pci_dev *dev);
void quirk_ich6_lpc(struct pci_dev *dev);
void quirk_ich4_lpc_acpi(struct pci_dev *dev);
void quirk_piix4_acpi(struct pci_dev *dev);
void quirk_ali7101_acpi(struct pci_dev *dev);
void quirk_cs5536_vsa(struct pci_dev *dev);
void quirk_s3_64M(struct pci_dev *dev);
void quirk_extend_bar_to_page(struct pci_dev *dev);
void quirk_citrine(struct pci_dev *dev);
void quirk_tigerpoint_bm_sts(struct pci_dev *dev);
void twinhead_reserve_killing_zone(struct pci_dev *dev);
void sb600_hpet_quirk(struct pci_dev *dev);
void pci_siemens_interrupt_controller(struct pci_dev *dev);
void pci_pre_fixup_toshiba_ohci1394(struct pci_dev *dev);
void pci_fixup_msi_k8t_onboard_sound(struct pci_dev *dev);
void pci_fixup_nforce2(struct pci_dev *dev);
void pci_fixup_transparent_bridge(struct pci_dev *dev);
void pci_fixup_via_northbridge_bug(struct pci_dev *dev);
void pci_fixup_piix4_acpi(struct pci_dev *dev);
void pci_fixup_latency(struct pci_dev *dev);
void pci_fixup_ncr53c810(struct pci_dev *dev);
void pci_fixup_umc_ide(struct pci_dev *dev);
void pci_fixup_i450gx(struct pci_dev *dev);
void pci_fixup_i450nx(struct pci_dev *dev);
void via_no_dac(struct pci_dev *dev);
void amd_disable_seq_and_redirect_scrub(struct pci_dev *dev);
void quirk_intel_irqbalance(struct pci_dev *dev);
void quirk_remove_d3_delay(struct pci_dev *dev);
void disable_igfx_irq(struct pci_dev *dev);
void quirk_brcm_570x_limit_vpd(struct pci_dev *dev);
void quirk_via_cx700_pci_parking_caching(struct pci_dev *dev);
void quirk_nvidia_ck804_pcie_aer_ext_cap(struct pci_dev *dev);
void quirk_disable_aspm_l0s(struct pci_dev *dev);
void quirk_e100_interrupt(struct pci_dev *dev);
void quirk_disable_amd_8111_boot_interrupt(struct pci_dev *dev);
void quirk_disable_amd_813x_boot_interrupt(struct pci_dev *dev);
void quirk_disable_broadcom_boot_interrupt(struct pci_dev *dev);
void quirk_disable_intel_boot_interrupt(struct pci_dev *dev);
void quirk_reroute_to_boot_interrupts_intel(struct pci_dev *dev);
void quirk_intel_pcie_pm(struct pci_dev *dev);
void quirk_pcie_mch(struct pci_dev *dev);
void quirk_disable_pxb(struct pci_dev *dev);
void quirk_mediagx_master(struct pci_dev *dev);
void quirk_amd_ordering(struct pci_dev *dev);
void quirk_cardbus_legacy(struct pci_dev *dev);
void quirk_amd_8131_mmrbc(struct pci_dev *dev);
void quirk_ioapic_rmw(struct pci_dev *dev);
void quirk_amd_ioapic(struct pci_dev *dev);
void quirk_via_vt8237_bypass_apic_deassert(struct pci_dev *dev);
void quirk_via_ioapic(struct pci_dev *dev);
void quirk_xio2000a(struct pci_dev *dev);
void quirk_ati_exploding_mce(struct pci_dev *dev);
void quirk_natoma(struct pci_dev *dev);
void quirk_alimagik(struct pci_dev *dev);
void quirk_vsfx(struct pci_dev *dev);
void quirk_viaetbf(struct pci_dev *dev);
void quirk_vialatency(struct pci_dev *dev);
void quirk_triton(struct pci_dev *dev);
void quirk_nopciamd(struct pci_dev *dev);
void quirk_nopcipci(struct pci_dev *dev);
void quirk_isa_dma_hangs(struct pci_dev *dev);
void quirk_passive_release(struct pci_dev *dev);
void quirk_mellanox_tavor(struct pci_dev *dev);
void quirk_usb_early_handoff(struct pci_dev *dev);
void pci_fixup_video(struct pci_dev *dev);
void pcie_rootport_aspm_quirk(struct pci_dev *dev);
void quirk_brcm_5719_limit_mrrs(struct pci_dev *dev);
void quirk_via_vlink(struct pci_dev *dev);
void pci_post_fixup_toshiba_ohci1394(struct pci_dev *dev);
void asus_hides_smbus_lpc_ich6_resume(struct pci_dev *dev);
void asus_hides_smbus_lpc_ich6_resume_early(struct pci_dev *dev);
void asus_hides_smbus_lpc_ich6_suspend(struct pci_dev *dev);

} // extern "C"
