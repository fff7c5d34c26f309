// Stand-ins for services other parts of the frame buffer work provide,
// until their code is merged (all of it is, in this branch: none is left).
