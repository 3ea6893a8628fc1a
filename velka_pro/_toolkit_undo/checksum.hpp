// The undo's checksum of a byte range (plain C++, so a benchmark can build it alone).
//
// A 64-bit multiply-rotate hash: 16 independent lanes each take every 16th 64-bit word (a 128-byte stripe feeds
// all of them once) through `acc = rotl(acc + word * P2, 31) * P1`; the lanes, the words and bytes past the last
// stripe and the length are folded in one by one, and the result goes through an avalanche. Each step is a
// bijection of the word it takes (for a fixed state) and of the state (for a fixed word), so a change confined to
// one 64-bit word (a flipped bit, a negated or changed element) always changes the result; wider changes (every
// sign flipped, words swapped, a zeroed tail) are mixed by the multiplications and carry no structure that
// cancels. Where the CPU has AVX-512 (F and DQ) the lanes run as two 8-lane vectors; the result is the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace undo {
namespace hash {

constexpr std::uint64_t P1 = 0x9E3779B185EBCA87ULL, P2 = 0xC2B2AE3D27D4EB4FULL, P3 = 0x165667B19E3779F9ULL,
                        P4 = 0x85EBCA77C2B2AE63ULL, P5 = 0x27D4EB2F165667C5ULL;
constexpr int kLanes = 16;
constexpr size_t kStripe = 8 * kLanes;

inline std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline std::uint64_t lane_round(std::uint64_t acc, std::uint64_t word) { return rotl(acc + word * P2, 31) * P1; }

inline void lanes_portable(const unsigned char *data, size_t stripes, std::uint64_t *acc) {
    for (size_t s = 0; s < stripes; ++s, data += kStripe) {
        std::uint64_t words[kLanes];
        std::memcpy(words, data, sizeof words);
        for (int k = 0; k < kLanes; ++k) acc[k] = lane_round(acc[k], words[k]);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VK_CHECKSUM_WIDE 1
typedef std::uint64_t Lanes8 __attribute__((vector_size(64)));

__attribute__((target("avx512f,avx512dq"))) inline void lanes_wide(const unsigned char *data, size_t stripes,
                                                                     std::uint64_t *acc) {
    Lanes8 a[kLanes / 8];
    std::memcpy(a, acc, sizeof a);
    for (size_t s = 0; s < stripes; ++s, data += kStripe) {
        Lanes8 words[kLanes / 8];
        std::memcpy(words, data, sizeof words);
        for (int k = 0; k < kLanes / 8; ++k) {
            a[k] += words[k] * P2;
            a[k] = ((a[k] << 31) | (a[k] >> 33)) * P1;
        }
    }
    std::memcpy(acc, a, sizeof a);
}

// Whether this CPU (and its OS) runs `lanes_wide`.
inline bool wide_lanes() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    }();
    return yes;
}
#else
inline bool wide_lanes() { return false; }
#endif

// The hash of `n` bytes, with the vector lanes where `wide` (and the CPU has them) or the portable loop.
inline std::uint64_t digest(const unsigned char *data, size_t n, bool wide) {
    std::uint64_t acc[kLanes];
    for (int k = 0; k < kLanes; ++k) acc[k] = P1 * static_cast<std::uint64_t>(k + 1) + P2;
    const size_t stripes = n / kStripe;
#ifdef VK_CHECKSUM_WIDE
    if (wide && wide_lanes())
        lanes_wide(data, stripes, acc);
    else
#endif
        lanes_portable(data, stripes, acc);
    (void)wide;
    size_t i = stripes * kStripe;
    std::uint64_t h = static_cast<std::uint64_t>(n) * P5;
    if (stripes > 0)  // below one stripe the lanes hold their seeds
        for (int k = 0; k < kLanes; ++k) h = rotl(h ^ lane_round(0, acc[k]), 27) * P1 + P4;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        h = rotl(h ^ lane_round(0, word), 27) * P1 + P4;
    }
    for (; i < n; ++i) h = rotl(h ^ (data[i] * P5), 11) * P1;
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

}  // namespace hash

// The checksum of `n` bytes (see above).
inline std::uint64_t checksum_bytes(const unsigned char *data, size_t n) { return hash::digest(data, n, true); }

}  // namespace undo
