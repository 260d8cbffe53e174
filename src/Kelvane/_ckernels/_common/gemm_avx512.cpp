// The core's product in AVX-512 registers. Built only when the build machine has AVX-512
// (cmake/hardware_avx512.cmake), and the only code compiled for it: the rest of the library,
// the small fixed-size filter copies above all, runs faster as AVX2 code.
#include <immintrin.h>

#include "_common/gemm.hpp"

namespace kvn::detail {
namespace {

// Internal types, so that every instantiation over them stays in this file and no AVX-512
// code can stand in for an inline function of another file.
struct Zmm {
    using reg = __m512d;
    static constexpr int lanes = 8;
    static reg zero() { return _mm512_setzero_pd(); }
    static reg load(const double *p) { return _mm512_loadu_pd(p); }
    static void store(double *p, reg x) { _mm512_storeu_pd(p, x); }
    static reg broadcast(const double *p) { return _mm512_set1_pd(*p); }
    static reg fmadd(reg a, reg b, reg c) { return _mm512_fmadd_pd(a, b, c); }
};

struct Ymm {
    using reg = __m256d;
    static constexpr int lanes = 4;
    static reg zero() { return _mm256_setzero_pd(); }
    static reg load(const double *p) { return _mm256_loadu_pd(p); }
    static void store(double *p, reg x) { _mm256_storeu_pd(p, x); }
    static reg broadcast(const double *p) { return _mm256_broadcast_sd(p); }
    static reg fmadd(reg a, reg b, reg c) { return _mm256_fmadd_pd(a, b, c); }
};

}  // namespace

void gemm_rows_avx512(const double *A, std::int64_t si, std::int64_t se, const double *B,
                      double *C, std::int64_t m, std::int64_t k, std::int64_t n)
{
    gemm_rows_blocked<Zmm, Ymm>(A, si, se, B, C, m, k, n);
}

}  // namespace kvn::detail
