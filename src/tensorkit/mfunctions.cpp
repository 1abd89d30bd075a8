// mfunctions.cpp - module-level functions of quovrapy._tensorkit (stacking routines and
// expression-array copies), created and bound in order (added as they are built).
#include "_tensorkit.h"

namespace tk {

void make_module_functions(PyObject *) {}

}  // namespace tk
