"""vexlar-look: a converted run's frames in counts, their figures, and its pictures."""
