# Matrix handles for the model-building utility tests: the quadratic expression doubles and the
# builders shared with the other folders (tests/matrix_doubles.py) and a one-element constraint
# handle.
from matrix_doubles import CompactMQuadExpr, FullMQuadExpr, compact_mlinexpr, object_array, record_to_full  # noqa: F401


def one_element_handle(cls, element):
    """A one-element matrix handle of the module's class `cls`."""
    return cls(object_array([element]))
