# (filled by the area's tests)
