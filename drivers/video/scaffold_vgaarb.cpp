// Stand-ins for the frame-buffer core's functions GPU switching calls,
// until that core is merged (it is, in this branch: none is left).
