// mlinexpr.cpp - the class MLinExpr of quovrapy._tensorkit: docstring, class attributes and
// member table (members are added as they are built).
#include "_tensorkit.h"

namespace tk {

static const char mlinexpr_doc[] =
    "\n    Matrix linear expression handle, acting as an array of LinExpr objects.\n"
    "    Objects of this class result from operations with matrix variables and\n"
    "    matrix expressions; MLinExpr.zeros gives an all-zero expression.\n\n"
    "    The shape, the number of dimensions and the broadcasting rules of an\n"
    "    MLinExpr follow those of a NumPy ndarray.\n    ";

rt::Ref make_mlinexpr_class() {
    rt::Ref bases = rt::tuple({(PyObject *)&PyBaseObject_Type});
    return rt::build_class(module_name, "MLinExpr", bases.get(), mlinexpr_doc,
                           {{"__array_priority__", rt::from(100L)}, {"_keep_compact", rt::from(1L)}}, nullptr, 0);
}

}  // namespace tk
