"""quovrapy: matrix modelling on top of the zevodovar130 solver library.

This file belongs to the platform stand-in. It imports nothing when the package loads, so
that each module of the package can be imported (and tested) on its own.
"""
