/* Diagnostic-test kernels: status codes, statistics and their arena sizes. */
#ifndef KELVANE_DIAG_H
#define KELVANE_DIAG_H

#include "kelvane/api.h"
#include "kelvane/common.h"

KVN_EXTERN_C_BEGIN

KVN_EXTERN_C_END

#endif
