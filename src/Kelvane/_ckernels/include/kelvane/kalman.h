/* Linear, extended and unscented Kalman filters: records, status codes and kernels. */
#ifndef KELVANE_KALMAN_H
#define KELVANE_KALMAN_H

#include "kelvane/api.h"
#include "kelvane/common.h"

KVN_EXTERN_C_BEGIN

KVN_EXTERN_C_END

#endif
