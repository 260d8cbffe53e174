/* Numerical core: AS 241 inverse normal, dense float64 linear algebra, complex128 LU. */
#ifndef KELVANE_COMMON_H
#define KELVANE_COMMON_H

#include "kelvane/api.h"

KVN_EXTERN_C_BEGIN

/* ---- AS 241 inverse normal (_common/as241) --------------------------------------------- */

/* ndtri(p) by AS 241 (PPND16): -inf for p <= 0, +inf for p >= 1, NaN for NaN. */
KVN_API double kvn_ndtri_as241(double p);
/* out[i] = kvn_ndtri_as241(p[i]) for i < n; n < 1 writes nothing; out may be p. */
KVN_API void kvn_ndtri_as241_into(const double *p, int64_t n, double *out);
/* kvn_ndtri_as241((0.5*y + 0.5) / sqrt(2)); not the textbook inverse error function. */
KVN_API double kvn_erfinv_from_as241(double y);

KVN_EXTERN_C_END

#endif
