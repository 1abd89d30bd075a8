// mgenconstr.cpp - the class MGenConstr of quovrapy._tensorkit (no docstring, no written
// base) and its member table (members are added as they are built).
#include "_tensorkit.h"

namespace tk {

rt::Ref make_mgenconstr_class() {
    rt::Ref bases = rt::Ref::steal(PyTuple_New(0));
    return rt::build_class(module_name, "MGenConstr", bases.get(), nullptr, {}, nullptr, 0);
}

}  // namespace tk
