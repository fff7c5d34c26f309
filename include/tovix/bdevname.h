// Room for a block device's name in messages ("tbd0p1"), shared with the
// partition parsers, which are built for the host tests as well.
#pragma once

constexpr int BDEVNAME_SIZE = 32;
