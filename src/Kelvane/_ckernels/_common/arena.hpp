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

}  // namespace kvn
