"""The Timepix quad as vexlar expands it: geometry, and pixel values as counts."""
