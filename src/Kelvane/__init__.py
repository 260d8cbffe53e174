"""Kelvane: native kernels for solving, simulating, filtering and testing DSGE models."""

__version__ = "0.1.0"
