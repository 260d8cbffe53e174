/* Kelvane native kernels: the whole public C interface.
 *
 * Every exported kernel, record and status code is declared in the headers below, in the
 * order a caller needs them; the records' layouts are defined here and nowhere else. */
#ifndef KELVANE_H
#define KELVANE_H

#include "kelvane/api.h"
#include "kelvane/common.h"
#include "kelvane/kalman.h"
#include "kelvane/solution.h"
#include "kelvane/diag.h"
#include "kelvane/monte_carlo.h"
#include "kelvane/mc_random.h"
#include "kelvane/mc_stages.h"
#include "kelvane/mc_transform.h"
#include "kelvane/mc_regression.h"

#endif
