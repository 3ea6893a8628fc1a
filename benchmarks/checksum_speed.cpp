// Throughput of the undo's checksum (velka_pro/_toolkit_undo/checksum.hpp) against the wrapping lane sums it replaced,
// side by side on the same bytes: rounds interleaved, fastest of each kept. Built and run by
// `python benchmarks/bench_smash_undo.py --checksum`; prints one JSON line per size.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "checksum.hpp"

namespace {

// The former checksum: four Fletcher lanes of wrapping 64-bit sums (blind to the top bit of every word flipping).
std::uint64_t lane_sums(const unsigned char *data, size_t n) {
    std::uint64_t a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
    size_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int k = 0; k < 4; ++k) {
            std::uint64_t word;
            std::memcpy(&word, data + i + 8 * k, 8);
            a[k] += word;
            b[k] += a[k];
        }
    std::uint64_t tail = 0;
    for (; i < n; ++i) tail = tail * 131 + data[i];
    std::uint64_t out = n * 0x9E3779B97F4A7C15ULL ^ tail;
    for (int k = 0; k < 4; ++k) out = (out ^ a[k]) * 0x100000001B3ULL ^ b[k];
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    for (int arg = 2; arg < argc; ++arg) {
        const size_t n = std::strtoull(argv[arg], nullptr, 10);
        std::vector<unsigned char> bytes(n);
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 131 + (i >> 11));
        const unsigned char *data = bytes.data();
        double best[3] = {1e30, 1e30, 1e30};
        std::uint64_t sink = 0;
        for (int r = 0; r < rounds; ++r)
            for (int f = 0; f < 3; ++f) {
                const int which = r % 2 ? 2 - f : f;  // alternate the order
                const auto start = std::chrono::steady_clock::now();
                sink ^= which == 0 ? lane_sums(data, n) : undo::hash::digest(data, n, which == 1);
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (s < best[which]) best[which] = s;
            }
        bool same = true;  // the vector lanes give the portable loop's result, whatever the length
        for (size_t cut : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{127}, size_t{129}})
            if (cut <= n)
                same = same && undo::hash::digest(data, n - cut, true) == undo::hash::digest(data, n - cut, false);
        std::printf("{\"bytes\": %zu, \"lane_sums_s\": %.9f, \"checksum_s\": %.9f, \"portable_s\": %.9f, "
                    "\"wide\": %s, \"same\": %s, \"rounds\": %d, \"sink\": %llu}\n",
                    n, best[0], best[1], best[2], undo::hash::wide_lanes() ? "true" : "false",
                    same ? "true" : "false", rounds, static_cast<unsigned long long>(sink));
    }
    return 0;
}
