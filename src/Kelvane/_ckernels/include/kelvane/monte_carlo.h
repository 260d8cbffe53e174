/* Monte Carlo replication engine: run descriptor, stages, bindings and runners. */
#ifndef KELVANE_MONTE_CARLO_H
#define KELVANE_MONTE_CARLO_H

#include "kelvane/api.h"
#include "kelvane/common.h"

KVN_EXTERN_C_BEGIN

KVN_EXTERN_C_END

#endif
