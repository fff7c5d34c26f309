# (filled by the area's sources)
