# Matrix handles for the model-building utility tests: the quadratic expression doubles shared
# with the other folders (tests/matrix_doubles.py) and a one-element constraint handle.
from matrix_doubles import CompactMQuadExpr, FullMQuadExpr, object_array  # noqa: F401


def one_element_handle(cls, element):
    """A one-element matrix handle of the module's class `cls`."""
    return cls(object_array([element]))
