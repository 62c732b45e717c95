"""Quillon: a hot-reload runtime for Python programs."""
