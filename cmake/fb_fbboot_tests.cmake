# Tests of this area.
# ---- Kernel suites in the frame buffers' boot (1024x768x32): what the
# hand-off recorded and the boot frame buffer it became (fb_handoff), the
# device chosen per screen (fb_sysfb), the EFI and VESA drivers on made-up
# records (fb_efifb, fb_vesafb).
list(APPEND TOVIX_FB_SUITES fb_handoff fb_sysfb fb_efifb fb_vesafb)
math(EXPR TOVIX_FB_CASES "${TOVIX_FB_CASES} + 9")
