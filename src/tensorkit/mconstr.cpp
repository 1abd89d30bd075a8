// mconstr.cpp - the class MConstr of quovrapy._tensorkit: docstring and member table
// (members are added as they are built).
#include "_tensorkit.h"

namespace tk {

static const char mconstr_doc[] =
    "Matrix constraint handle, acting as an array of Constr objects.\n\n"
    "    Objects of this class are usually received from Model.addConstr rather\n"
    "    than created directly.\n    ";

rt::Ref make_mconstr_class() {
    rt::Ref bases = rt::tuple({(PyObject *)&PyBaseObject_Type});
    return rt::build_class(module_name, "MConstr", bases.get(), mconstr_doc, {}, nullptr, 0);
}

}  // namespace tk
