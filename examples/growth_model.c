/* The stochastic growth model in logs, as a caller writes it for the solver: full
 * depreciation, log utility, variables lk (capital chosen in t), lz (productivity), lc
 * (consumption), parameters alpha, beta, rho, one shock.
 *
 *   K_t + C_t = Z_t K_{t-1}^alpha,   lz_t = rho lz_{t-1} + e_t,
 *   1/C_t = alpha beta Z_{t+1} K_t^(alpha - 1) / C_{t+1}
 *
 * The solver differentiates it exactly: growth_residual in complex arithmetic (first
 * derivatives by complex steps) and growth_residual_bc in bicomplex arithmetic (second
 * derivatives). A bicomplex value z1 + z2 i2 (z1, z2 complex in i1) is stored as four
 * doubles (real, i1, i2, i1 i2); exp(z1 + z2 i2) = e^z1 (cos z2 + i2 sin z2). */
#include <complex.h>

typedef double complex cplx;

static cplx ld(const double *p, int i) { return CMPLX(p[2 * i], p[2 * i + 1]); }

void growth_residual(const double *lead, const double *cur, const double *lag,
                     const double *shocks, const double *params, double *out)
{
    const double a = params[0], b = params[2], r = params[4]; /* real parts */
    const cplx F[3] = {
        cexp(ld(cur, 0)) + cexp(ld(cur, 2)) - cexp(ld(cur, 1) + a * ld(lag, 0)),
        ld(cur, 1) - r * ld(lag, 1) - ld(shocks, 0),
        cexp(-ld(cur, 2)) - a * b * cexp(ld(lead, 1) - ld(lead, 2) + (a - 1) * ld(cur, 0)),
    };
    for (int i = 0; i < 3; ++i) {
        out[2 * i] = creal(F[i]);
        out[2 * i + 1] = cimag(F[i]);
    }
}

typedef struct {
    cplx z1, z2;
} bicplx;

static bicplx bld(const double *p, int i)
{
    bicplx v = {CMPLX(p[4 * i], p[4 * i + 1]), CMPLX(p[4 * i + 2], p[4 * i + 3])};
    return v;
}
static bicplx badd(bicplx x, bicplx y, double s) /* x + s y */
{
    bicplx v = {x.z1 + s * y.z1, x.z2 + s * y.z2};
    return v;
}
static bicplx bscale(double s, bicplx x)
{
    bicplx v = {s * x.z1, s * x.z2};
    return v;
}
static bicplx bexp(bicplx x)
{
    bicplx v = {cexp(x.z1) * ccos(x.z2), cexp(x.z1) * csin(x.z2)};
    return v;
}
static void bst(double *p, int i, bicplx v)
{
    p[4 * i] = creal(v.z1);
    p[4 * i + 1] = cimag(v.z1);
    p[4 * i + 2] = creal(v.z2);
    p[4 * i + 3] = cimag(v.z2);
}

void growth_residual_bc(const double *lead, const double *cur, const double *lag,
                        const double *shocks, const double *params, double *out)
{
    const double a = params[0], b = params[4], r = params[8]; /* real parts */
    const bicplx lk = bld(cur, 0), lz = bld(cur, 1), lc = bld(cur, 2);
    bst(out, 0, badd(badd(bexp(lk), bexp(lc), 1.0), bexp(badd(lz, bld(lag, 0), a)), -1.0));
    bst(out, 1, badd(badd(lz, bld(lag, 1), -r), bld(shocks, 0), -1.0));
    const bicplx euler = badd(badd(bld(lead, 1), bld(lead, 2), -1.0), lk, a - 1.0);
    bst(out, 2, badd(bexp(bscale(-1.0, lc)), bexp(euler), -a * b));
}
