// mquadexpr.cpp - the class MQuadExpr of quovrapy._tensorkit: docstring, class attributes
// and member table (members are added as they are built).
#include "_tensorkit.h"

namespace tk {

static const char mquadexpr_doc[] =
    "\n    Matrix quadratic expression handle, acting as an array of QuadExpr objects.\n"
    "    Objects of this class result from operations with matrix variables and\n"
    "    matrix expressions; MQuadExpr.zeros gives an all-zero expression.\n\n"
    "    The shape, the number of dimensions and the broadcasting rules of an\n"
    "    MQuadExpr follow those of a NumPy ndarray.\n    ";

rt::Ref make_mquadexpr_class() {
    rt::Ref bases = rt::tuple({(PyObject *)&PyBaseObject_Type});
    return rt::build_class(module_name, "MQuadExpr", bases.get(), mquadexpr_doc,
                           {{"__array_priority__", rt::from(100L)}, {"_keep_compact", rt::from(1L)}}, nullptr, 0);
}

}  // namespace tk
