// mnlexpr.cpp - the class MNLExpr of quovrapy._tensorkit, derived from the core module's
// GenExpr: docstring, class attribute and member table (members are added as they are built).
#include "_tensorkit.h"

namespace tk {

static const char mnlexpr_doc[] =
    "\n    Matrix nonlinear expression handle, acting as an array of NLExpr objects.\n"
    "    Objects of this class result from operations with matrix variables and\n"
    "    matrix expressions, and from the functions of the package's module of\n"
    "    nonlinear functions.\n\n"
    "    The shape, the number of dimensions and the broadcasting rules of an\n"
    "    MNLExpr follow those of a NumPy ndarray.\n    ";

rt::Ref make_mnlexpr_class() {
    // The base is read from the module namespace now, as the class statement would.
    rt::Ref bases = rt::tuple({TK_GLOBAL("GenExpr")});
    return rt::build_class(module_name, "MNLExpr", bases.get(), mnlexpr_doc, {{"__array_priority__", rt::from(100L)}},
                           nullptr, 0);
}

}  // namespace tk
