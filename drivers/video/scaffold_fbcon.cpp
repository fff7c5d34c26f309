// Stand-ins the frame-buffer console links against until the mode
// database is merged.  (The drawing back ends' stand-ins went with their
// real code.)
