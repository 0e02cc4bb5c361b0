// The small deterministic random source of the generated test data (stores,
// newsletter pages): xorshift64, seeded by the caller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace test {

struct Xorshift {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    std::uint64_t below(std::uint64_t n) { return next() % n; }
    bool chance(double p) { return static_cast<double>(next() % 1'000'000) < p * 1'000'000.0; }
    // Skewed towards small indexes (roughly Zipf-like).
    std::size_t skewed(std::size_t n) {
        const double u = static_cast<double>(next() % 1'000'000) / 1'000'000.0;
        return std::min(n - 1, static_cast<std::size_t>(static_cast<double>(n) * u * u * u));
    }
    template <class List>
    const auto& pick(const List& list) {
        return list[static_cast<std::size_t>(below(list.size()))];
    }
};

}  // namespace test
