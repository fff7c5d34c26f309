# Tests of this area.
# The core's kernel suite (its source is listed with the sources) runs in
# the frame buffers' shared boot.
list(APPEND TOVIX_FB_SUITES fb_core)
math(EXPR TOVIX_FB_CASES "${TOVIX_FB_CASES} + 10")
