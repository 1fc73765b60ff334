"""Data-augmentation policy search and its training-side building blocks."""
