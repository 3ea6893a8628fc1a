// The undo's checksum of a byte range (plain C++, so a benchmark can build it alone).
//
// A 64-bit multiply-rotate hash: 16 independent lanes each take every 16th 64-bit word (a 128-byte stripe feeds
// all of them once) through `acc = rotl(acc + word * P2, 31) * P1`; the lanes, the words and bytes past the last
// stripe and the length are folded in one by one, and the result goes through an avalanche. Each step is a
// bijection of the word it takes (for a fixed state) and of the state (for a fixed word), so a change confined to
// one 64-bit word (a flipped bit, a negated or changed element) always changes the result; wider changes (every
// sign flipped, words swapped, a zeroed tail) are mixed by the multiplications and carry no structure that
// cancels. Where the CPU has AVX-512 (F and DQ) the lanes run as two 8-lane vectors; the result is the same.
// `Digest` takes the bytes in pieces of any length (the result is that of the whole), and can copy them as it takes
// them: the checksum is then of the very bytes copied, whatever writes into the source meanwhile.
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

// The lanes take `stripes` stripes at `data`; with `kCopy`, each stripe is stored at `to` as it was read.
template <bool kCopy>
inline void lanes_portable(const unsigned char *data, size_t stripes, std::uint64_t *acc, unsigned char *to) {
    for (size_t s = 0; s < stripes; ++s, data += kStripe) {
        std::uint64_t words[kLanes];
        std::memcpy(words, data, sizeof words);
        if constexpr (kCopy) std::memcpy(to + s * kStripe, words, sizeof words);
        for (int k = 0; k < kLanes; ++k) acc[k] = lane_round(acc[k], words[k]);
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VK_CHECKSUM_WIDE 1
typedef std::uint64_t Lanes8 __attribute__((vector_size(64)));

template <bool kCopy>
__attribute__((target("avx512f,avx512dq"))) inline void lanes_wide(const unsigned char *data, size_t stripes,
                                                                     std::uint64_t *acc, unsigned char *to) {
    Lanes8 a[kLanes / 8];
    std::memcpy(a, acc, sizeof a);
    for (size_t s = 0; s < stripes; ++s, data += kStripe) {
        Lanes8 words[kLanes / 8];
        std::memcpy(words, data, sizeof words);
        if constexpr (kCopy) std::memcpy(to + s * kStripe, words, sizeof words);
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

// The hash of bytes taken in pieces: `take(data, n)` (and `copy(to, data, n)`, which stores them at `to` as it reads
// them) in order, then `result()`, the hash of all of them in one run (the vector lanes where `wide` and the CPU has
// them).
class Digest {
  public:
    explicit Digest(bool wide = true) : wide_(wide && wide_lanes()) {
        for (int k = 0; k < kLanes; ++k) acc_[k] = P1 * static_cast<std::uint64_t>(k + 1) + P2;
    }

    void take(const unsigned char *data, size_t n) { copy(nullptr, data, n); }

    void copy(unsigned char *to, const unsigned char *data, size_t n) {
        total_ += n;
        if (held_ > 0) {  // the stripe begun by the piece before
            const size_t part = n < kStripe - held_ ? n : kStripe - held_;
            std::memcpy(pending_ + held_, data, part);
            if (to) std::memcpy(to, pending_ + held_, part), to += part;
            held_ += part, data += part, n -= part;
            if (held_ < kStripe) return;
            run(pending_, 1, nullptr);
            held_ = 0;
        }
        const size_t stripes = n / kStripe;
        run(data, stripes, to);
        data += stripes * kStripe, n -= stripes * kStripe;
        if (to) to += stripes * kStripe;
        std::memcpy(pending_, data, n);
        if (to) std::memcpy(to, pending_, n);
        held_ = n;
    }

    std::uint64_t result() const {
        std::uint64_t h = static_cast<std::uint64_t>(total_) * P5;
        if (stripes_ > 0)  // below one stripe the lanes hold their seeds
            for (int k = 0; k < kLanes; ++k) h = rotl(h ^ lane_round(0, acc_[k]), 27) * P1 + P4;
        size_t i = 0;
        for (; i + 8 <= held_; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, pending_ + i, 8);
            h = rotl(h ^ lane_round(0, word), 27) * P1 + P4;
        }
        for (; i < held_; ++i) h = rotl(h ^ (pending_[i] * P5), 11) * P1;
        h ^= h >> 33;
        h *= P2;
        h ^= h >> 29;
        h *= P3;
        h ^= h >> 32;
        return h;
    }

  private:
    void run(const unsigned char *data, size_t stripes, unsigned char *to) {
        if (stripes == 0) return;
        stripes_ += stripes;
#ifdef VK_CHECKSUM_WIDE
        if (wide_) return to ? lanes_wide<true>(data, stripes, acc_, to) : lanes_wide<false>(data, stripes, acc_, to);
#endif
        to ? lanes_portable<true>(data, stripes, acc_, to) : lanes_portable<false>(data, stripes, acc_, to);
    }

    bool wide_;
    std::uint64_t acc_[kLanes];
    size_t total_ = 0, stripes_ = 0, held_ = 0;
    unsigned char pending_[kStripe];
};

// The hash of `n` bytes, with the vector lanes where `wide` (and the CPU has them) or the portable loop.
inline std::uint64_t digest(const unsigned char *data, size_t n, bool wide) {
    Digest digest(wide);
    digest.take(data, n);
    return digest.result();
}

}  // namespace hash

// The checksum of `n` bytes (see above).
inline std::uint64_t checksum_bytes(const unsigned char *data, size_t n) { return hash::digest(data, n, true); }

}  // namespace undo
