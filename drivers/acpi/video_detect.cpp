// Whether a namespace object is a display adapter by ACPI's video
// extensions: output switching (_DOD/_DOS), a ROM (_ROM), posting
// (_VPO/_GPD/_SPD), and a backlight on one of its outputs (_BCM/_BCL).
#include <tovix/acpi_bus.h>
#include <tovix/printk.h>

#include "internal.h"

namespace {

constexpr long ACPI_VIDEO_OUTPUT_SWITCHING = 0x0001;
constexpr long ACPI_VIDEO_DEVICE_POSTING = 0x0002;
constexpr long ACPI_VIDEO_ROM_AVAILABLE = 0x0004;
constexpr long ACPI_VIDEO_BACKLIGHT = 0x0008;

acpi_status acpi_backlight_cap_match(acpi_handle handle, u32, void *context, void **)
{
    auto *cap = static_cast<long *>(context);
    if (acpi_has_method(handle, "_BCM") && acpi_has_method(handle, "_BCL")) {
        if (!acpi_has_method(handle, "_BQC"))
            pr_info("[Firmware Bug]: ACPI: No _BQC method, cannot determine initial brightness\n");
        *cap |= ACPI_VIDEO_BACKLIGHT;
        // The first output with a backlight is enough.
        return AE_CTRL_TERMINATE;
    }
    return AE_OK;
}

} // namespace

extern "C" long acpi_is_video_device(acpi_handle handle)
{
    long video_caps = 0;
    if (acpi_has_method(handle, "_DOD") || acpi_has_method(handle, "_DOS"))
        video_caps |= ACPI_VIDEO_OUTPUT_SWITCHING;
    if (acpi_has_method(handle, "_ROM"))
        video_caps |= ACPI_VIDEO_ROM_AVAILABLE;
    if (acpi_has_method(handle, "_VPO") && acpi_has_method(handle, "_GPD") &&
        acpi_has_method(handle, "_SPD"))
        video_caps |= ACPI_VIDEO_DEVICE_POSTING;
    if (video_caps)
        acpi_walk_namespace(ACPI_TYPE_DEVICE, handle, ACPI_UINT32_MAX, acpi_backlight_cap_match,
                            nullptr, &video_caps, nullptr);
    return video_caps;
}
