// mqconstr.cpp - the class MQConstr of quovrapy._tensorkit: docstring and member table
// (members are added as they are built).
#include "_tensorkit.h"

namespace tk {

static const char mqconstr_doc[] =
    "Matrix quadratic constraint handle, acting as an array of QConstr objects.\n\n"
    "    Objects of this class are usually received from Model.addConstr rather\n"
    "    than created directly.\n    ";

rt::Ref make_mqconstr_class() {
    rt::Ref bases = rt::tuple({(PyObject *)&PyBaseObject_Type});
    return rt::build_class(module_name, "MQConstr", bases.get(), mqconstr_doc, {}, nullptr, 0);
}

}  // namespace tk
