/* Signal-to-noise ratio of a played channel against its source, with the
 * delay between them found by search: shared by the A2DP audio tests. */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace bttest {

/* The gain-fitted signal-to-noise ratio of `heard` against `ref` at one lag,
 * on `len` samples from `from`: with the best gain g = xy/xx the noise is
 * yy - xy^2/xx and the signal xy^2/xx. */
inline double snrAtLag(const std::vector<double> &ref, const std::vector<double> &heard, size_t from, size_t len,
                       size_t lag)
{
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < len; i++) {
        const double x = ref[from + i], y = heard[from + lag + i];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    if (xx == 0)
        return -1e9;
    const double sig = xy * xy / xx, noise = yy - sig;
    return noise > 0 ? 10 * std::log10(sig / noise) : 200;
}

/* The best gain-fitted ratio over the lags up to `maxLag`, on `len` samples
 * from `from`: the lags are ranked on a short window first (the full window
 * at every lag costs minutes where the tests run under an emulator), the
 * best few judged on the whole. */
inline double bestSnr(const std::vector<double> &ref, const std::vector<double> &heard, size_t from, size_t len,
                      size_t maxLag, size_t *lagOut)
{
    const size_t probe = len < 2048 ? len : 2048;
    std::vector<std::pair<double, size_t>> ranked;
    for (size_t lag = 0; lag <= maxLag; lag++) {
        if (from + lag + len > heard.size() || from + len > ref.size())
            break;
        ranked.emplace_back(snrAtLag(ref, heard, from, probe, lag), lag);
    }
    const size_t keep = ranked.size() < 16 ? ranked.size() : 16;
    std::partial_sort(ranked.begin(), ranked.begin() + keep, ranked.end(),
                      [](const auto &a, const auto &b) { return a.first > b.first; });
    double best = -1e9;
    for (size_t k = 0; k < keep; k++) {
        const double snr = snrAtLag(ref, heard, from, len, ranked[k].second);
        if (snr > best) {
            best = snr;
            *lagOut = ranked[k].second;
        }
    }
    return best;
}

} // namespace bttest
