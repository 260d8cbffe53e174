// Arithmetic of the arena sizers.
//
// Sizers take unvalidated dimensions (the Monte Carlo planner and outside callers pass them
// straight through) and must not trap on absurd ones: their int64 arithmetic wraps modulo
// 2^64, as two's complement does, instead of overflowing. A caller that can allocate the
// result has valid dimensions, for which nothing wraps.
#pragma once

#include <cstdint>

namespace kvn {

constexpr std::int64_t wadd(std::int64_t a, std::int64_t b)
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

constexpr std::int64_t wmul(std::int64_t a, std::int64_t b)
{
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// The same arithmetic checked instead of wrapped, for the Python sizers and the bindings that
// measure a caller's scratch: a step that overflows marks the count, so that it can be
// refused rather than trusted. A count that stays `ok` equals the wrapped one.
struct CheckedCount {
    std::int64_t v = 0;
    bool ok = true;
    constexpr CheckedCount(std::int64_t x = 0) : v(x) {}
};

constexpr CheckedCount operator+(CheckedCount a, CheckedCount b)
{
    CheckedCount r;
    r.ok = a.ok && b.ok && !__builtin_add_overflow(a.v, b.v, &r.v);
    return r;
}

constexpr CheckedCount operator*(CheckedCount a, CheckedCount b)
{
    CheckedCount r;
    r.ok = a.ok && b.ok && !__builtin_mul_overflow(a.v, b.v, &r.v);
    return r;
}

}  // namespace kvn
