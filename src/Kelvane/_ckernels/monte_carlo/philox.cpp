// Philox4x64-10 streams, presented to NumPy's distribution fills as its bit-generator record.
//
// The generator is the published counter-based Philox4x64-10: ten rounds of two 64x64->128
// multiplications, with the Weyl key schedule. The outputs depend only on key and counter,
// so a replication's draws never depend on the thread that makes them.
#include "kelvane/mc_random.h"

#include <numpy/random/bitgen.h>

#include <cstdint>

// NumPy's npyrandom library; its own header pulls in Python.h, which the kernels do without.
extern "C" {
void random_standard_normal_fill(bitgen_t *bitgen_state, std::intptr_t cnt, double *out);
void random_standard_uniform_fill(bitgen_t *bitgen_state, std::intptr_t cnt, double *out);
}

namespace {

constexpr std::uint64_t kMul0 = 0xD2E7470EE14C6C93ULL;
constexpr std::uint64_t kMul1 = 0xCA5A826395121157ULL;
constexpr std::uint64_t kWeyl0 = 0x9E3779B97F4A7C15ULL;
constexpr std::uint64_t kWeyl1 = 0xBB67AE8584CAA73BULL;

inline void mulhilo(std::uint64_t a, std::uint64_t b, std::uint64_t *hi, std::uint64_t *lo)
{
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    *hi = static_cast<std::uint64_t>(p >> 64);
    *lo = static_cast<std::uint64_t>(p);
}

// Round i uses the key bumped i times; the bumps are folded into constants (unsigned
// arithmetic wraps modulo 2^64 as the schedule requires).
template <int I>
inline void round(std::uint64_t x[4], std::uint64_t k0, std::uint64_t k1)
{
    std::uint64_t hi0, lo0, hi1, lo1;
    mulhilo(kMul0, x[0], &hi0, &lo0);
    mulhilo(kMul1, x[2], &hi1, &lo1);
    const std::uint64_t rk0 = k0 + static_cast<std::uint64_t>(I) * kWeyl0;
    const std::uint64_t rk1 = k1 + static_cast<std::uint64_t>(I) * kWeyl1;
    const std::uint64_t y0 = hi1 ^ x[1] ^ rk0;
    const std::uint64_t y2 = hi0 ^ x[3] ^ rk1;
    x[0] = y0;
    x[1] = lo1;
    x[2] = y2;
    x[3] = lo0;
}

inline void philox_block(const std::uint64_t ctr[4], const std::uint64_t key[2],
                         std::uint64_t out[4])
{
    std::uint64_t x[4] = {ctr[0], ctr[1], ctr[2], ctr[3]};
    const std::uint64_t k0 = key[0], k1 = key[1];
    round<0>(x, k0, k1);
    round<1>(x, k0, k1);
    round<2>(x, k0, k1);
    round<3>(x, k0, k1);
    round<4>(x, k0, k1);
    round<5>(x, k0, k1);
    round<6>(x, k0, k1);
    round<7>(x, k0, k1);
    round<8>(x, k0, k1);
    round<9>(x, k0, k1);
    for (int i = 0; i < 4; ++i) out[i] = x[i];
}

// Out of line, so that the three of every four calls that only read the buffer save no
// registers: the fills call through NumPy's record once per value (measured on 10^7
// uniforms: 6.9 ns per value inline, 6.3 ns out of line).
__attribute__((noinline)) void refill(kvn_philox_state *st)
{
    if (++st->counter[0] == 0) ++st->counter[1];  // no carry into the seeded words
    philox_block(st->counter, st->key, st->buffer);
    st->index = 0;
}

inline std::uint64_t next_u64(kvn_philox_state *st)
{
    if (st->index >= 4) refill(st);
    return st->buffer[st->index++];
}

std::uint64_t kvn_philox_bg_next_u64(void *st)
{
    return next_u64(static_cast<kvn_philox_state *>(st));
}
std::uint64_t kvn_philox_bg_next_raw(void *st)
{
    return next_u64(static_cast<kvn_philox_state *>(st));
}
// A whole 64-bit output per call: the upper half, never the two halves of one output.
std::uint32_t kvn_philox_bg_next_u32(void *st)
{
    return static_cast<std::uint32_t>(next_u64(static_cast<kvn_philox_state *>(st)) >> 32);
}
// 53 random bits in [0, 1).
double kvn_philox_bg_next_double(void *st)
{
    return static_cast<double>(next_u64(static_cast<kvn_philox_state *>(st)) >> 11) *
           (1.0 / 9007199254740992.0);
}

inline bitgen_t bitgen_over(kvn_philox_state *st)
{
    bitgen_t bg;
    bg.state = st;
    bg.next_uint64 = kvn_philox_bg_next_u64;
    bg.next_uint32 = kvn_philox_bg_next_u32;
    bg.next_double = kvn_philox_bg_next_double;
    bg.next_raw = kvn_philox_bg_next_raw;
    return bg;
}

}  // namespace

extern "C" {

void kvn_philox_seed(kvn_philox_state *st, std::uint64_t k0, std::uint64_t k1,
                     std::uint64_t c2, std::uint64_t c3)
{
    st->key[0] = k0;
    st->key[1] = k1;
    st->counter[0] = 0;
    st->counter[1] = 0;
    st->counter[2] = c2;
    st->counter[3] = c3;
    for (int i = 0; i < 4; ++i) st->buffer[i] = 0;
    st->index = 4;
}

std::uint64_t kvn_philox_next_u64(kvn_philox_state *st) { return next_u64(st); }

void kvn_philox_standard_normal_fill(kvn_philox_state *st, std::int64_t n, double *out)
{
    if (n < 1) return;
    bitgen_t bg = bitgen_over(st);
    random_standard_normal_fill(&bg, static_cast<std::intptr_t>(n), out);
}

void kvn_philox_standard_uniform_fill(kvn_philox_state *st, std::int64_t n, double *out)
{
    if (n < 1) return;
    bitgen_t bg = bitgen_over(st);
    random_standard_uniform_fill(&bg, static_cast<std::intptr_t>(n), out);
}

void kvn_rng_standard_normal_fill(struct bitgen *bg, std::int64_t n, double *out)
{
    if (n < 1) return;
    random_standard_normal_fill(bg, static_cast<std::intptr_t>(n), out);
}

void kvn_rng_standard_uniform_fill(struct bitgen *bg, std::int64_t n, double *out)
{
    if (n < 1) return;
    random_standard_uniform_fill(bg, static_cast<std::intptr_t>(n), out);
}

}  // extern "C"
