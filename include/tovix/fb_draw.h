// Placeholder until the drawing helpers' own header arrives: callers
// include only <tovix/fb.h>, which ends by including this one.
#pragma once
