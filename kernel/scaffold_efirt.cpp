// Stand-ins for other areas' functions until their branches are merged.
// (The variable library's stand-ins went: its real code is in this tree.)
