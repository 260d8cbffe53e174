// Kelvane._ckernels.monte_carlo._arena: Monte Carlo stage arena sizes by kind.
//
// Imports nothing, not even NumPy: it only computes. Its shared library also carries the
// whole kernel library, so the replication engine and the stage runners are reached from
// it by address.
#include "_common/pyframe.hpp"
#include "kelvane.h"

namespace {

using namespace kvn::py;

constexpr char module_doc[] =
    "Native Monte Carlo arena-size boundary.\n"
    "\n"
    "The package's pipeline compiler owns shape resolution; this module exposes the native\n"
    "arena sizers so that the compiler's allocation plan always follows the kernel contract.";

Function *const functions[] = {nullptr};

}  // namespace

KVN_MODULE(_arena, "Kelvane._ckernels.monte_carlo._arena", module_doc, functions, false,
           nullptr)
