"""Vexmora packages."""
