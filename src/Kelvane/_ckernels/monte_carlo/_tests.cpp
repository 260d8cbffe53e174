// Kelvane._ckernels.monte_carlo._tests: allocation-free test statistics in caller buffers.
//
// The module's shared library also carries the whole kernel library, so the replication
// engine and the stage runners are reached from it by address.
#include "_common/pyframe.hpp"
#include "kelvane.h"

namespace {

using namespace kvn::py;

constexpr char module_doc[] =
    "Caller-buffer shims for native Monte Carlo test statistics.\n"
    "\n"
    "These functions return only ``(statistic, status)``. Distribution metadata and\n"
    "p-values are replication-invariant and belong to the post-loop layer.\n";

// Values of the HAC Wald runners' `bandwidth_mode`; the runners pass any int through and
// the kernel refuses an unknown one.
int bind_constants(PyObject *module)
{
    static const struct {
        const char *name;
        long value;
    } modes[] = {{"WALD_BW_MANUAL", 0},
                 {"WALD_BW_WOOLDRIDGE", 1},
                 {"WALD_BW_ANDREWS", 2},
                 {"WALD_BW_AUTO", 3}};
    for (const auto &m : modes)
        if (PyModule_AddIntConstant(module, m.name, m.value) < 0) return -1;
    return 0;
}

Function *const functions[] = {nullptr};

}  // namespace

KVN_MODULE(_tests, "Kelvane._ckernels.monte_carlo._tests", module_doc, functions, true,
           bind_constants)
