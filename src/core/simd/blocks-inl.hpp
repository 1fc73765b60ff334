// Operations on the 128-bit blocks of a vector that the kernels share, and
// two of x86 that Highway 1.0 does not offer (its later versions do). Included once per target, inside the file
// that includes Highway's foreach_target, so it has no include guard of its
// own but Highway's toggle.

// Whether the target being compiled runs the vector kernels: the x86
// targets, since a few operations below are x86's own. The fallback target
// (EMU128, or SCALAR where Highway finds the compiler unfit for EMU128, as
// g++ before 12.3) and other processors run the plain code that finishes
// the rows, the same on every compiler.
#ifndef PLIMSO_SIMD_VECTOR_TARGET
#define PLIMSO_SIMD_VECTOR_TARGET (HWY_ARCH_X86 && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128)
#endif

#if defined(PLIMSO_SIMD_BLOCKS_INL_HPP) == defined(HWY_TARGET_TOGGLE)
#ifdef PLIMSO_SIMD_BLOCKS_INL_HPP
#undef PLIMSO_SIMD_BLOCKS_INL_HPP
#else
#define PLIMSO_SIMD_BLOCKS_INL_HPP
#endif

#include <cstddef>
#include <cstdint>

#include <hwy/highway.h>

#if PLIMSO_SIMD_VECTOR_TARGET
HWY_BEFORE_NAMESPACE();
namespace plimso::core::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// A vector of bytes whose 8-byte chunk i is read from chunks[i] + at (one
// pointer per chunk: two for each 128-bit block).
template <class D>
HWY_INLINE hn::VFromD<D> load_chunks(D d, const std::uint8_t* const* chunks, std::size_t at) {
    static_assert(sizeof(hn::TFromD<D>) == 1);
    if constexpr (hn::MaxLanes(d) == 8) {
        return hn::LoadU(d, chunks[0] + at);
    } else {
        const hn::Half<D> half;
        return hn::Combine(d, load_chunks(half, chunks + hn::MaxLanes(half) / 8, at), load_chunks(half, chunks, at));
    }
}

// Writes 128-bit block k of `v` to blocks[k] + at.
template <class D>
HWY_INLINE void store_blocks(D d, hn::VFromD<D> v, std::uint8_t* const* blocks, std::size_t at) {
    const hn::Repartition<std::uint8_t, D> bytes;
    if constexpr (hn::MaxLanes(bytes) == 16) {
        hn::StoreU(hn::BitCast(bytes, v), bytes, blocks[0] + at);
    } else {
        const hn::Half<D> half;
        store_blocks(half, hn::LowerHalf(half, v), blocks, at);
        store_blocks(half, hn::UpperHalf(half, v), blocks + hn::MaxLanes(bytes) / 32, at);
    }
}

// A vector of K lanes (half a vector) in every 128-bit block of a vector:
// copied to each block of a 256-bit vector, the low half of a 128-bit one.
template <class D>
HWY_INLINE hn::VFromD<D> to_every_block(D d, hn::VFromD<hn::Half<D>> v) {
    if constexpr (hn::MaxLanes(d) * sizeof(hn::TFromD<D>) == 16) {
        return hn::ZeroExtendVector(d, v);
    } else {
        static_assert(hn::MaxLanes(d) * sizeof(hn::TFromD<D>) == 32);
        return hn::Combine(d, v, v);
    }
}

// The signed 16-bit values of a and b clamped to bytes, block by block:
// each 128-bit block of the result is a's block, then b's (x86's pack with
// unsigned saturation, which the x86 targets use as it is).
inline hn::Vec128<std::uint8_t> pack_bytes(hn::Vec128<std::int16_t> a, hn::Vec128<std::int16_t> b) {
    return hn::Vec128<std::uint8_t>{_mm_packus_epi16(a.raw, b.raw)};
}
#if HWY_TARGET == HWY_AVX2
inline hn::Vec256<std::uint8_t> pack_bytes(hn::Vec256<std::int16_t> a, hn::Vec256<std::int16_t> b) {
    return hn::Vec256<std::uint8_t>{_mm256_packus_epi16(a.raw, b.raw)};
}
#endif

// Each pair of neighbouring bytes of `a` (unsigned) times those of `b`
// (signed), the two products summed into a 16-bit lane with saturation
// (x86's multiply-add of bytes).
inline hn::Vec128<std::int16_t> mul_pairs_bytes(hn::Vec128<std::uint8_t> a, hn::Vec128<std::int8_t> b) {
    return hn::Vec128<std::int16_t>{_mm_maddubs_epi16(a.raw, b.raw)};
}
#if HWY_TARGET == HWY_AVX2
inline hn::Vec256<std::int16_t> mul_pairs_bytes(hn::Vec256<std::uint8_t> a, hn::Vec256<std::int8_t> b) {
    return hn::Vec256<std::int16_t>{_mm256_maddubs_epi16(a.raw, b.raw)};
}
#endif

}  // namespace plimso::core::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();
#endif  // PLIMSO_SIMD_VECTOR_TARGET

#endif  // PLIMSO_SIMD_BLOCKS_INL_HPP
