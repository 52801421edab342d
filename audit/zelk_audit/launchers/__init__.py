"""The launcher audit: what runtimes, build tools, wrappers and inits hand
their children, in both directions. Every module of this package may
declare checks in CHECKS, which loads them all."""

from ..registry import Registry

CHECKS = Registry(__name__)
