// HDMI infoframes: init functions that zero a record and set its header,
// and packers that serialise it into a caller's buffer with its checksum.
//
// A packer checks everything before it writes, so an error leaves the
// caller's buffer as it was; on success the whole buffer is zeroed first
// and the checksum byte is computed last.
#include <tovix/hdmi.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/string.h>

namespace {

// Chosen so that the header, checksum and payload sum to 0 modulo 256.
u8 hdmi_infoframe_checksum(const u8 *ptr, size_t size)
{
    u8 csum = 0;
    for (size_t i = 0; i < size; i++)
        csum += ptr[i];
    return 256 - csum;
}

// The common part of every packer: room, zeroing and the header.  Returns
// the frame's full size or -ENOSPC.  `payload` is what the packer writes
// after the header: a record whose length was changed below it still
// never has its payload written past the caller's buffer.
ssize_t hdmi_pack_header(enum hdmi_infoframe_type type, u8 version, u8 length, size_t payload, void *buffer,
                         size_t size)
{
    size_t full = HDMI_INFOFRAME_HEADER_SIZE + length;
    if (size < full || size < HDMI_INFOFRAME_HEADER_SIZE + payload)
        return -ENOSPC;
    u8 *ptr = static_cast<u8 *>(buffer);
    memset(ptr, 0, size);
    ptr[0] = type;
    ptr[1] = version;
    ptr[2] = length;
    ptr[3] = 0;
    return static_cast<ssize_t>(full);
}

void hdmi_finish(void *buffer, ssize_t full)
{
    u8 *ptr = static_cast<u8 *>(buffer);
    ptr[3] = hdmi_infoframe_checksum(ptr, static_cast<size_t>(full));
}

} // namespace

extern "C" {

int hdmi_avi_infoframe_init(struct hdmi_avi_infoframe *frame)
{
    memset(frame, 0, sizeof(*frame));
    frame->type = HDMI_INFOFRAME_TYPE_AVI;
    frame->version = 2;
    frame->length = HDMI_AVI_INFOFRAME_SIZE;
    return 0;
}
EXPORT_SYMBOL(hdmi_avi_infoframe_init);

ssize_t hdmi_avi_infoframe_pack(struct hdmi_avi_infoframe *frame, void *buffer, size_t size)
{
    ssize_t full = hdmi_pack_header(frame->type, frame->version, frame->length, HDMI_AVI_INFOFRAME_SIZE,
                                    buffer, size);
    if (full < 0)
        return full;
    u8 *ptr = static_cast<u8 *>(buffer) + HDMI_INFOFRAME_HEADER_SIZE;

    ptr[0] = ((frame->colorspace & 0x3) << 5) | (frame->scan_mode & 0x3);
    if (frame->active_aspect & 0xf)
        ptr[0] |= 0x10;
    if (frame->top_bar || frame->bottom_bar)
        ptr[0] |= 0x08;
    if (frame->left_bar || frame->right_bar)
        ptr[0] |= 0x04;
    ptr[1] = ((frame->colorimetry & 0x3) << 6) | ((frame->picture_aspect & 0x3) << 4) |
             (frame->active_aspect & 0xf);
    ptr[2] = ((frame->extended_colorimetry & 0x7) << 4) | ((frame->quantization_range & 0x3) << 2) |
             (frame->nups & 0x3);
    if (frame->itc)
        ptr[2] |= 0x80;
    ptr[3] = frame->video_code & 0x7f;
    ptr[4] = ((frame->ycc_quantization_range & 0x3) << 6) | ((frame->content_type & 0x3) << 4) |
             (frame->pixel_repeat & 0xf);
    ptr[5] = frame->top_bar & 0xff;
    ptr[6] = (frame->top_bar >> 8) & 0xff;
    ptr[7] = frame->bottom_bar & 0xff;
    ptr[8] = (frame->bottom_bar >> 8) & 0xff;
    ptr[9] = frame->left_bar & 0xff;
    ptr[10] = (frame->left_bar >> 8) & 0xff;
    ptr[11] = frame->right_bar & 0xff;
    ptr[12] = (frame->right_bar >> 8) & 0xff;

    hdmi_finish(buffer, full);
    return full;
}
EXPORT_SYMBOL(hdmi_avi_infoframe_pack);

int hdmi_spd_infoframe_init(struct hdmi_spd_infoframe *frame, const char *vendor, const char *product)
{
    memset(frame, 0, sizeof(*frame));
    frame->type = HDMI_INFOFRAME_TYPE_SPD;
    frame->version = 1;
    frame->length = HDMI_SPD_INFOFRAME_SIZE;
    // Full fields carry no terminator, as the frame's layout has none.
    strncpy(frame->vendor, vendor, sizeof(frame->vendor));
    strncpy(frame->product, product, sizeof(frame->product));
    return 0;
}
EXPORT_SYMBOL(hdmi_spd_infoframe_init);

ssize_t hdmi_spd_infoframe_pack(struct hdmi_spd_infoframe *frame, void *buffer, size_t size)
{
    ssize_t full = hdmi_pack_header(frame->type, frame->version, frame->length, HDMI_SPD_INFOFRAME_SIZE,
                                    buffer, size);
    if (full < 0)
        return full;
    u8 *ptr = static_cast<u8 *>(buffer) + HDMI_INFOFRAME_HEADER_SIZE;

    memcpy(ptr, frame->vendor, sizeof(frame->vendor));
    memcpy(ptr + 8, frame->product, sizeof(frame->product));
    ptr[24] = frame->sdi;

    hdmi_finish(buffer, full);
    return full;
}
EXPORT_SYMBOL(hdmi_spd_infoframe_pack);

int hdmi_audio_infoframe_init(struct hdmi_audio_infoframe *frame)
{
    memset(frame, 0, sizeof(*frame));
    frame->type = HDMI_INFOFRAME_TYPE_AUDIO;
    frame->version = 1;
    frame->length = HDMI_AUDIO_INFOFRAME_SIZE;
    return 0;
}
EXPORT_SYMBOL(hdmi_audio_infoframe_init);

ssize_t hdmi_audio_infoframe_pack(struct hdmi_audio_infoframe *frame, void *buffer, size_t size)
{
    ssize_t full = hdmi_pack_header(frame->type, frame->version, frame->length, 5, buffer, size);
    if (full < 0)
        return full;
    u8 *ptr = static_cast<u8 *>(buffer) + HDMI_INFOFRAME_HEADER_SIZE;

    // The frame counts channels from 2 as 1; one channel is "refer to
    // the stream", 0.
    u8 channels = frame->channels >= 2 ? (frame->channels - 1) & 0x7 : 0;
    ptr[0] = ((frame->coding_type & 0xf) << 4) | channels;
    ptr[1] = ((frame->sample_frequency & 0x7) << 2) | (frame->sample_size & 0x3);
    ptr[2] = frame->coding_type_ext & 0x1f;
    ptr[3] = frame->channel_allocation;
    ptr[4] = (frame->level_shift_value & 0xf) << 3;
    if (frame->downmix_inhibit)
        ptr[4] |= 0x80;

    hdmi_finish(buffer, full);
    return full;
}
EXPORT_SYMBOL(hdmi_audio_infoframe_pack);

int hdmi_vendor_infoframe_init(struct hdmi_vendor_infoframe *frame)
{
    memset(frame, 0, sizeof(*frame));
    frame->type = HDMI_INFOFRAME_TYPE_VENDOR;
    frame->version = 1;
    frame->oui = HDMI_IEEE_OUI;
    frame->s3d_struct = HDMI_3D_STRUCTURE_INVALID;
    return 0;
}
EXPORT_SYMBOL(hdmi_vendor_infoframe_init);

ssize_t hdmi_vendor_infoframe_pack(struct hdmi_vendor_infoframe *frame, void *buffer, size_t size)
{
    // Exactly one of an extended-resolution code and a 3D structure.
    if (frame->vic && frame->s3d_struct != HDMI_3D_STRUCTURE_INVALID)
        return -EINVAL;
    if (!frame->vic && frame->s3d_struct == HDMI_3D_STRUCTURE_INVALID)
        return -EINVAL;

    frame->length = frame->s3d_struct >= HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF ? 6 : 5;
    ssize_t full = hdmi_pack_header(frame->type, frame->version, frame->length, frame->length, buffer, size);
    if (full < 0)
        return full;
    u8 *ptr = static_cast<u8 *>(buffer) + HDMI_INFOFRAME_HEADER_SIZE;

    ptr[0] = 0x03;
    ptr[1] = 0x0c;
    ptr[2] = 0x00;
    if (frame->vic) {
        ptr[3] = 0x1 << 5; // extended resolution format
        ptr[4] = frame->vic;
    } else {
        ptr[3] = 0x2 << 5; // 3D format
        ptr[4] = (frame->s3d_struct & 0xf) << 4;
        if (frame->s3d_struct >= HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF)
            ptr[5] = (frame->s3d_ext_data & 0xf) << 4;
    }

    hdmi_finish(buffer, full);
    return full;
}
EXPORT_SYMBOL(hdmi_vendor_infoframe_pack);

ssize_t hdmi_infoframe_pack(union hdmi_infoframe *frame, void *buffer, size_t size)
{
    switch (frame->any.type) {
    case HDMI_INFOFRAME_TYPE_AVI:
        return hdmi_avi_infoframe_pack(&frame->avi, buffer, size);
    case HDMI_INFOFRAME_TYPE_SPD:
        return hdmi_spd_infoframe_pack(&frame->spd, buffer, size);
    case HDMI_INFOFRAME_TYPE_AUDIO:
        return hdmi_audio_infoframe_pack(&frame->audio, buffer, size);
    case HDMI_INFOFRAME_TYPE_VENDOR:
        if (frame->vendor.oui != HDMI_IEEE_OUI)
            return -EINVAL;
        return hdmi_vendor_infoframe_pack(&frame->vendor, buffer, size);
    }
    WARN(1, "Bad infoframe type %d\n", frame->any.type);
    return -EINVAL;
}
EXPORT_SYMBOL(hdmi_infoframe_pack);

} // extern "C"
