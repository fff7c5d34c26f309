// HDMI infoframe packing: layouts, checksums and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include <host_support.h>
#include <tovix/string.h>
#include <tovix/errno.h>
#include <tovix/hdmi.h>

namespace {

using bytes = std::vector<unsigned char>;

unsigned char sum(const unsigned char *p, size_t n)
{
    unsigned char s = 0;
    for (size_t i = 0; i < n; i++)
        s += p[i];
    return s;
}

// Packs into a buffer of `size` bytes pre-filled with 0xEE; returns the
// result and the buffer.
template <typename F>
std::pair<ssize_t, bytes> pack(F &&f, size_t size)
{
    bytes buf(size, 0xee);
    ssize_t r = f(buf.data(), size);
    return {r, buf};
}

TEST(FbHdmi, AviLayout)
{
    struct hdmi_avi_infoframe f;
    memset(&f, 0x77, sizeof(f));
    ASSERT_EQ(hdmi_avi_infoframe_init(&f), 0);
    EXPECT_EQ(f.type, HDMI_INFOFRAME_TYPE_AVI);
    EXPECT_EQ(f.version, 2);
    EXPECT_EQ(f.length, 13);
    EXPECT_EQ(f.video_code, 0);
    EXPECT_FALSE(f.itc);

    f.colorspace = HDMI_COLORSPACE_YUV444;
    f.scan_mode = HDMI_SCAN_MODE_UNDERSCAN;
    f.colorimetry = HDMI_COLORIMETRY_ITU_709;
    f.picture_aspect = HDMI_PICTURE_ASPECT_16_9;
    f.active_aspect = HDMI_ACTIVE_ASPECT_16_9;
    f.itc = true;
    f.extended_colorimetry = HDMI_EXTENDED_COLORIMETRY_ADOBE_RGB;
    f.quantization_range = HDMI_QUANTIZATION_RANGE_FULL;
    f.nups = HDMI_NUPS_BOTH;
    f.video_code = 0x80 | 16; // the native bit is not part of the code
    f.ycc_quantization_range = HDMI_YCC_QUANTIZATION_RANGE_FULL;
    f.content_type = HDMI_CONTENT_TYPE_GAME;
    f.pixel_repeat = 0x13;
    f.top_bar = 0x1234;
    f.bottom_bar = 0;
    f.left_bar = 0;
    f.right_bar = 0xabcd;

    auto [r, b] = pack([&](void *p, size_t n) { return hdmi_avi_infoframe_pack(&f, p, n); }, 20);
    ASSERT_EQ(r, 17);
    const bytes want = {0x82, 0x02, 0x0d, 0x00,
                        (2 << 5) | 0x10 | 0x08 | 0x04 | 2,
                        (2 << 6) | (2 << 4) | 10,
                        0x80 | (4 << 4) | (2 << 2) | 3,
                        16,
                        (1 << 6) | (3 << 4) | 3,
                        0x34, 0x12, 0, 0, 0, 0, 0xcd, 0xab,
                        0, 0, 0};
    bytes got = b;
    got[3] = 0;
    EXPECT_EQ(got, want) << "the whole buffer is zeroed past the frame";
    EXPECT_EQ(sum(b.data(), 17), 0);
}

TEST(FbHdmi, ShortBuffersAreRefusedAndLeftAlone)
{
    struct hdmi_avi_infoframe avi;
    hdmi_avi_infoframe_init(&avi);
    struct hdmi_audio_infoframe audio;
    hdmi_audio_infoframe_init(&audio);
    struct hdmi_spd_infoframe spd;
    hdmi_spd_infoframe_init(&spd, "v", "p");
    struct hdmi_vendor_infoframe vendor;
    hdmi_vendor_infoframe_init(&vendor);
    vendor.vic = 1;
    struct {
        const char *what;
        size_t full;
        std::function<ssize_t(void *, size_t)> f;
    } cases[] = {
        {"avi", 17, [&](void *p, size_t n) { return hdmi_avi_infoframe_pack(&avi, p, n); }},
        {"audio", 14, [&](void *p, size_t n) { return hdmi_audio_infoframe_pack(&audio, p, n); }},
        {"spd", 29, [&](void *p, size_t n) { return hdmi_spd_infoframe_pack(&spd, p, n); }},
        {"vendor", 9, [&](void *p, size_t n) { return hdmi_vendor_infoframe_pack(&vendor, p, n); }},
    };
    for (auto &c : cases) {
        for (size_t size : {size_t(0), size_t(3), c.full - 1}) {
            auto [r, b] = pack(c.f, size);
            EXPECT_EQ(r, -ENOSPC) << c.what << " into " << size;
            EXPECT_EQ(b, bytes(size, 0xee)) << c.what << " into " << size;
        }
        auto [r, b] = pack(c.f, c.full);
        EXPECT_EQ(r, ssize_t(c.full)) << c.what;
        EXPECT_EQ(sum(b.data(), c.full), 0) << c.what;
    }
}

TEST(FbHdmi, AShrunkLengthNeverMovesThePayloadPastTheBuffer)
{
    // A record whose length was lowered below its payload: the packer
    // would still write the whole payload, so the buffer must hold it.
    struct hdmi_avi_infoframe avi;
    hdmi_avi_infoframe_init(&avi);
    avi.length = 0;
    auto [r, b] = pack([&](void *p, size_t n) { return hdmi_avi_infoframe_pack(&avi, p, n); }, 8);
    EXPECT_EQ(r, -ENOSPC);
    EXPECT_EQ(b, bytes(8, 0xee));
    struct hdmi_spd_infoframe spd;
    hdmi_spd_infoframe_init(&spd, "v", "p");
    spd.length = 1;
    auto [r2, b2] = pack([&](void *p, size_t n) { return hdmi_spd_infoframe_pack(&spd, p, n); }, 16);
    EXPECT_EQ(r2, -ENOSPC);
    EXPECT_EQ(b2, bytes(16, 0xee));
}

TEST(FbHdmi, AudioChannelsAndFields)
{
    struct {
        unsigned char channels, byte4_low;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {8, 7}, {9, 0}};
    for (const auto &c : cases) {
        struct hdmi_audio_infoframe f;
        ASSERT_EQ(hdmi_audio_infoframe_init(&f), 0);
        EXPECT_EQ(f.type, HDMI_INFOFRAME_TYPE_AUDIO);
        EXPECT_EQ(f.version, 1);
        EXPECT_EQ(f.length, 10);
        f.channels = c.channels;
        f.coding_type = HDMI_AUDIO_CODING_TYPE_EAC3;
        f.sample_size = HDMI_AUDIO_SAMPLE_SIZE_24;
        f.sample_frequency = HDMI_AUDIO_SAMPLE_FREQUENCY_192000;
        f.coding_type_ext = HDMI_AUDIO_CODING_TYPE_EXT_MPEG_SURROUND;
        f.channel_allocation = 0x13;
        f.level_shift_value = 0x1f;
        f.downmix_inhibit = true;
        auto [r, b] = pack([&](void *p, size_t n) { return hdmi_audio_infoframe_pack(&f, p, n); }, 14);
        ASSERT_EQ(r, 14);
        EXPECT_EQ(b[4], (10 << 4) | c.byte4_low) << int(c.channels);
        EXPECT_EQ(b[5], (7 << 2) | 3);
        EXPECT_EQ(b[6], 3);
        EXPECT_EQ(b[7], 0x13);
        EXPECT_EQ(b[8], 0x80 | (0xf << 3));
        for (int i = 9; i < 14; i++)
            EXPECT_EQ(b[i], 0);
        EXPECT_EQ(sum(b.data(), 14), 0);
    }
}

TEST(FbHdmi, SpdNamesAreCutNotTerminated)
{
    struct hdmi_spd_infoframe f;
    ASSERT_EQ(hdmi_spd_infoframe_init(&f, "LongVendorName", "A product name longer than 16"), 0);
    EXPECT_EQ(f.type, HDMI_INFOFRAME_TYPE_SPD);
    EXPECT_EQ(f.length, 25);
    EXPECT_EQ(memcmp(f.vendor, "LongVend", 8), 0);
    EXPECT_EQ(memcmp(f.product, "A product name l", 16), 0);
    f.sdi = HDMI_SPD_SDI_PC;
    auto [r, b] = pack([&](void *p, size_t n) { return hdmi_spd_infoframe_pack(&f, p, n); }, 29);
    ASSERT_EQ(r, 29);
    EXPECT_EQ(memcmp(&b[4], "LongVend", 8), 0);
    EXPECT_EQ(memcmp(&b[12], "A product name l", 16), 0);
    EXPECT_EQ(b[28], HDMI_SPD_SDI_PC);
    EXPECT_EQ(sum(b.data(), 29), 0);

    // Short names are padded with zeros.
    ASSERT_EQ(hdmi_spd_infoframe_init(&f, "Ab", "C"), 0);
    auto [r2, b2] = pack([&](void *p, size_t n) { return hdmi_spd_infoframe_pack(&f, p, n); }, 29);
    ASSERT_EQ(r2, 29);
    EXPECT_EQ(bytes(b2.begin() + 4, b2.begin() + 12), (bytes{'A', 'b', 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(b2[12], 'C');
    EXPECT_EQ(b2[13], 0);
}

TEST(FbHdmi, VendorFrames)
{
    struct {
        const char *what;
        unsigned char vic;
        enum hdmi_3d_structure s3d;
        unsigned int ext;
        ssize_t result;
        bytes payload; // bytes 4 on
    } cases[] = {
        {"extended resolution", 1, HDMI_3D_STRUCTURE_INVALID, 0, 9, {0x03, 0x0c, 0x00, 0x20, 0x01}},
        {"top and bottom", 0, HDMI_3D_STRUCTURE_TOP_AND_BOTTOM, 5, 9, {0x03, 0x0c, 0x00, 0x40, 0x60}},
        {"side by side half", 0, HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF, 1, 10,
         {0x03, 0x0c, 0x00, 0x40, 0x80, 0x10}},
        {"both", 1, HDMI_3D_STRUCTURE_FRAME_PACKING, 0, -EINVAL, {}},
        {"neither", 0, HDMI_3D_STRUCTURE_INVALID, 0, -EINVAL, {}},
    };
    for (const auto &c : cases) {
        struct hdmi_vendor_infoframe f;
        ASSERT_EQ(hdmi_vendor_infoframe_init(&f), 0);
        EXPECT_EQ(f.type, HDMI_INFOFRAME_TYPE_VENDOR);
        EXPECT_EQ(f.oui, unsigned(HDMI_IEEE_OUI));
        EXPECT_EQ(f.s3d_struct, HDMI_3D_STRUCTURE_INVALID);
        f.vic = c.vic;
        f.s3d_struct = c.s3d;
        f.s3d_ext_data = c.ext;
        auto [r, b] = pack([&](void *p, size_t n) { return hdmi_vendor_infoframe_pack(&f, p, n); }, 12);
        EXPECT_EQ(r, c.result) << c.what;
        if (r < 0) {
            EXPECT_EQ(b, bytes(12, 0xee)) << c.what;
            continue;
        }
        EXPECT_EQ(b[0], 0x81);
        EXPECT_EQ(b[1], 1);
        EXPECT_EQ(b[2], r - 4);
        EXPECT_EQ(bytes(b.begin() + 4, b.begin() + r), c.payload) << c.what;
        EXPECT_EQ(sum(b.data(), r), 0) << c.what;
    }
}

TEST(FbHdmi, GenericPackDispatches)
{
    union hdmi_infoframe f;
    hdmi_audio_infoframe_init(&f.audio);
    f.audio.channels = 2;
    auto [r, b] = pack([&](void *p, size_t n) { return hdmi_infoframe_pack(&f, p, n); }, 14);
    EXPECT_EQ(r, 14);
    EXPECT_EQ(b[0], 0x84);
    EXPECT_EQ(b[4], 1);

    hdmi_vendor_infoframe_init(&f.vendor);
    f.vendor.vic = 3;
    f.vendor.oui = 0x00d046; // someone else's identifier
    auto [r2, b2] = pack([&](void *p, size_t n) { return hdmi_infoframe_pack(&f, p, n); }, 12);
    EXPECT_EQ(r2, -EINVAL);
    EXPECT_EQ(b2, bytes(12, 0xee));
    f.vendor.oui = HDMI_IEEE_OUI;
    EXPECT_EQ(pack([&](void *p, size_t n) { return hdmi_infoframe_pack(&f, p, n); }, 12).first, 9);

    memset(&f, 0, sizeof(f));
    f.any.type = static_cast<enum hdmi_infoframe_type>(0x85);
    host_printk_log().clear();
    auto [r3, b3] = pack([&](void *p, size_t n) { return hdmi_infoframe_pack(&f, p, n); }, 32);
    EXPECT_EQ(r3, -EINVAL);
    EXPECT_EQ(b3, bytes(32, 0xee));
    EXPECT_TRUE(host_printk_logged("Bad infoframe type 133")) << host_printk_text();
}

} // namespace
