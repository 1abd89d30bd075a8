"""quovrapy._errkit - the package's exception and the C-level error-text functions
(platform stand-in).

Owns QuovraError and the C function table (a plain dict, so tests can replace it with a
broken copy). The texts themselves come from the solver library.
"""
from quovrapy import _standin_native

# The table's attribute name comes from interfaces/capi.h through the native module.
globals()[_standin_native.CAPI_ATTR] = _standin_native._errkit_capi()


class QuovraError(Exception):
    """Error of the quovrapy package: QuovraError(code, detail)."""

    def __init__(self, errno, message=""):
        super().__init__(errno, message)
        self.errno = errno
        self.message = message

    def __str__(self):
        return str(self.message)
