// Products and sums that stop at the type's largest value instead of
// wrapping: sizes of layouts and memory estimates for absurd parameters (a
// patch radius of 644, a volume of 2^31 voxels a side) must come out as
// "too much", never as a small number.
#pragma once

#include <limits>
#include <type_traits>

namespace blocknlm {

template <class Integer>
constexpr Integer saturatingProduct(Integer a, Integer b) {
    static_assert(std::is_integral_v<Integer>);
    Integer product = 0;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<Integer>::max() : product;
}

template <class Integer>
constexpr Integer saturatingSum(Integer a, Integer b) {
    static_assert(std::is_integral_v<Integer>);
    Integer sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<Integer>::max() : sum;
}

}  // namespace blocknlm
