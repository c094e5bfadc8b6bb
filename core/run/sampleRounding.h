// How a result is stored in a narrower sample type: the one rule that the
// command line's --datatype input and the Python module's integer dtypes
// share, so that a file and an array of one run hold the same numbers.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

namespace blocknlm {

// value in T: a floating type takes it as the conversion rounds it (to
// nearest); an integer type takes it rounded half away from zero and clamped
// into T's range, NaN becoming 0 (an integer cannot hold it).
template <class T>
T storedSample(double value) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(value);
    } else {
        constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
        constexpr double high = static_cast<double>(std::numeric_limits<T>::max());
        if (std::isnan(value)) return 0;
        const double rounded = std::round(value);
        if (rounded <= low) return std::numeric_limits<T>::min();
        // high may round up past T's largest value: 2^63 for int64.
        if (rounded >= high) return std::numeric_limits<T>::max();
        return static_cast<T>(rounded);
    }
}

// An integer type may store values with a scaling, as NIfTI's scl_slope and
// scl_inter do (value = stored * slope + intercept), so that they keep the
// range and the step of an integer input: a finite non-zero slope and a
// finite intercept, other than the identity.
inline bool keepsScaling(double slope, double intercept) {
    return slope != 0.0 && std::isfinite(slope) && std::isfinite(intercept) && !(slope == 1.0 && intercept == 0.0);
}

// What an integer type stores for value under that scaling, before
// storedSample rounds it.
inline double scaledForStorage(double value, double slope, double intercept) { return (value - intercept) / slope; }

template <class T>
void storeSamples(const double* values, std::size_t count, T* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = storedSample<T>(values[i]);
}

}  // namespace blocknlm
