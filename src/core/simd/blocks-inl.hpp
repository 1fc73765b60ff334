// The operations that the vector kernels share, for every target: the
// kernels are written once with them and with Highway's own operations.
// Included once per target, inside the file that includes Highway's
// foreach_target, so it has no include guard of its own but Highway's toggle.
//
// The kernels compute in lanes of 32 bits, grouped by four: a group is a
// 128-bit block, or the whole vector where vectors have fewer lanes (the
// fallback target's one lane, or the one-lane vectors with which a kernel
// finishes a row). Two kinds of helper below have two bodies, one of x86's
// instructions and a portable one of Highway's operations on lanes, with the
// same results:
// - multiply-adds of 16-bit and 8-bit pairs held in a 32-bit lane, which x86
//   has as single instructions (madd, maddubs) that Highway 1.0 does not
//   offer: the x86 body serves every vector of an x86 target;
// - loads that gather bytes into lanes, and stores that narrow lanes to
//   bytes, which x86 does a block at a time with byte shuffles and a pack
//   with unsigned saturation (packus), in an order of lanes that only the
//   pairing of load and store fixes: the x86 body serves the vectors of whole
//   blocks of an x86 target.
// The portable bodies serve everything else: the fallback, other
// processors, one-lane vectors.

#if defined(PLIMSO_SIMD_BLOCKS_INL_HPP) == defined(HWY_TARGET_TOGGLE)
#ifdef PLIMSO_SIMD_BLOCKS_INL_HPP
#undef PLIMSO_SIMD_BLOCKS_INL_HPP
#else
#define PLIMSO_SIMD_BLOCKS_INL_HPP
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include <hwy/highway.h>

// Whether the target being compiled has x86's instructions (SSSE3 and up).
#undef PLIMSO_SIMD_X86
#if HWY_ARCH_X86 && HWY_TARGET != HWY_SCALAR && HWY_TARGET != HWY_EMU128
#define PLIMSO_SIMD_X86 1
#else
#define PLIMSO_SIMD_X86 0
#endif

HWY_BEFORE_NAMESPACE();
namespace plimso::core::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Calls f(k) for k = 0 .. V - 1 as std::integral_constant values, written
// out one after the other: arrays of vectors indexed by k then stay in
// registers.
template <std::size_t... k, class F>
HWY_INLINE void unroll(std::index_sequence<k...>, const F& f) {
    (f(std::integral_constant<std::size_t, k>()), ...);
}
template <std::size_t V, class F>
HWY_INLINE void unroll(const F& f) {
    unroll(std::make_index_sequence<V>(), f);
}

// The lanes of a group of the 32-bit vector D: four, or all of a narrower
// vector.
template <class D>
inline constexpr std::size_t kGroupLanes = hn::MaxLanes(D()) < 4 ? hn::MaxLanes(D()) : 4;

// The groups of D.
template <class D>
inline constexpr std::size_t kGroups = hn::MaxLanes(D()) / kGroupLanes<D>;

// Whether the x86 bodies serve D: its groups are whole 128-bit blocks of an
// x86 target (up to two of them: AVX2; the wider targets are not built).
template <class D>
inline constexpr bool kX86Blocks = PLIMSO_SIMD_X86 && kGroupLanes<D> == 4;

// A vector of D built from its groups: group g is make(dg, g), dg the tag
// of one group. (The fallback's vectors have one lane, and it has no
// operations on halves.)
template <class D, class F>
HWY_INLINE hn::VFromD<D> by_groups(D d, const F& make, std::size_t first = 0) {
#if HWY_TARGET != HWY_SCALAR
    if constexpr (kGroups<D> > 1) {
        const hn::Half<D> half;
        return hn::Combine(d, by_groups(half, make, first + kGroups<decltype(half)>), by_groups(half, make, first));
    } else
#endif
    {
        return make(d, first);
    }
}

// Calls use(dg, group, g) with each group g of v, dg the tag of one group.
template <class D, class F>
HWY_INLINE void for_groups(D d, hn::VFromD<D> v, const F& use, std::size_t first = 0) {
#if HWY_TARGET != HWY_SCALAR
    if constexpr (kGroups<D> > 1) {
        const hn::Half<D> half;
        for_groups(half, hn::LowerHalf(half, v), use, first);
        for_groups(half, hn::UpperHalf(half, v), use, first + kGroups<decltype(half)>);
    } else
#endif
    {
        use(d, v, first);
    }
}

// Each lane's two signed 16-bit halves times those of w, the two products
// added to acc (x86's multiply-add of 16-bit pairs).
template <class D>
HWY_INLINE hn::VFromD<D> mul_add_pairs(D /* d */, hn::VFromD<D> v, hn::VFromD<D> w, hn::VFromD<D> acc) {
    static_assert(sizeof(hn::TFromD<D>) == 4);
#if PLIMSO_SIMD_X86
    if constexpr (sizeof(v.raw) == 16) {
        return hn::Add(acc, hn::VFromD<D>{_mm_madd_epi16(v.raw, w.raw)});
    } else {
        return hn::Add(acc, hn::VFromD<D>{_mm256_madd_epi16(v.raw, w.raw)});
    }
#else
    const auto low = [](hn::VFromD<D> x) { return hn::ShiftRight<16>(hn::ShiftLeft<16>(x)); };
    return hn::Add(acc, hn::Add(hn::Mul(low(v), low(w)), hn::Mul(hn::ShiftRight<16>(v), hn::ShiftRight<16>(w))));
#endif
}

// Each lane's bytes b0 b1 b2 b3 (unsigned) times those of w (signed) as two
// 16-bit values, b0 w0 + b1 w1 in the low half and b2 w2 + b3 w3 in the
// high one, each clamped to the 16-bit range (x86's multiply-add of bytes).
template <class D>
HWY_INLINE hn::VFromD<D> mul_pairs_bytes(D d, hn::VFromD<D> v, hn::VFromD<D> w) {
    static_assert(sizeof(hn::TFromD<D>) == 4);
#if PLIMSO_SIMD_X86
    (void)d;
    if constexpr (sizeof(v.raw) == 16) {
        return hn::VFromD<D>{_mm_maddubs_epi16(v.raw, w.raw)};
    } else {
        return hn::VFromD<D>{_mm256_maddubs_epi16(v.raw, w.raw)};
    }
#else
    const auto byte = hn::Set(d, 0xff);
    const auto sum = [&](hn::VFromD<D> b0, hn::VFromD<D> w0, hn::VFromD<D> b1, hn::VFromD<D> w1) {
        return hn::Min(hn::Max(hn::Add(hn::Mul(b0, w0), hn::Mul(b1, w1)), hn::Set(d, -32768)), hn::Set(d, 32767));
    };
    const auto first = sum(hn::And(v, byte), hn::ShiftRight<24>(hn::ShiftLeft<24>(w)),
                           hn::And(hn::ShiftRight<8>(v), byte), hn::ShiftRight<24>(hn::ShiftLeft<16>(w)));
    const auto second = sum(hn::And(hn::ShiftRight<16>(v), byte), hn::ShiftRight<24>(hn::ShiftLeft<8>(w)),
                            hn::And(hn::ShiftRight<24>(v), byte), hn::ShiftRight<24>(w));
    return hn::Or(hn::And(first, hn::Set(d, 0xffff)), hn::ShiftLeft<16>(second));
#endif
}

// The stores below write a step of V vectors as bytes, one byte a lane:
// the lanes of a group stay together, and the groups of the V vectors take
// turns, group by group (x86's packs work a block at a time). Group g of
// vector k starts at byte slot<D, V>(k, g) of the step.
template <class D, std::size_t V>
constexpr std::size_t slot(std::size_t k, std::size_t g) {
    return (g * V + k) * kGroupLanes<D>;
}

// The bytes of rows a and b paired in the order of a step (above), as
// 32-bit lanes a[j] | b[j] << 16: V x Lanes bytes of each.
template <class D, std::size_t V>
HWY_INLINE void pair_words(D d, const std::uint8_t* a, const std::uint8_t* b, hn::VFromD<D> (&v)[V]) {
#if PLIMSO_SIMD_X86
    if constexpr (kX86Blocks<D> && V == 4) {
        const hn::Repartition<std::uint8_t, D> d8;
        const hn::Repartition<std::uint16_t, D> d16;
        const auto zero = hn::Zero(d8);
        const auto va = hn::LoadU(d8, a), vb = hn::LoadU(d8, b);
        const auto low = hn::InterleaveLower(d8, va, vb), high = hn::InterleaveUpper(d8, va, vb);
        v[0] = hn::BitCast(d, hn::ZipLower(d16, low, zero));
        v[1] = hn::BitCast(d, hn::ZipUpper(d16, low, zero));
        v[2] = hn::BitCast(d, hn::ZipLower(d16, high, zero));
        v[3] = hn::BitCast(d, hn::ZipUpper(d16, high, zero));
    } else
#endif
    {
        unroll<V>([&](auto k) {
            v[k] = by_groups(d, [&](auto dg, std::size_t g) {
                const hn::Rebind<std::uint8_t, decltype(dg)> d8;
                const std::size_t at = slot<D, V>(k, g);
                return hn::Or(hn::PromoteTo(dg, hn::LoadU(d8, a + at)),
                              hn::ShiftLeft<16>(hn::PromoteTo(dg, hn::LoadU(d8, b + at))));
            });
        });
    }
}

#if PLIMSO_SIMD_X86
// The bytes of D's blocks, block b from make(b) (x86's insertion of a block
// into the upper half, which leaves the lower one as it is).
template <class D, class F>
HWY_INLINE hn::VFromD<hn::Repartition<std::uint8_t, D>> x86_blocks(D, const F& make) {
    if constexpr (kGroups<D> == 1) {
        return make(0);
    } else {
        static_assert(kGroups<D> == 2);
        return hn::VFromD<hn::Repartition<std::uint8_t, D>>{
            _mm256_inserti128_si256(_mm256_castsi128_si256(make(0).raw), make(1).raw, 1)};
    }
}
#endif

// Lanes that pair each byte with the one kStride bytes after it, as
// p[i] | p[i + kStride] << 16 for lane i of group g, p = groups[g]. Reads 8
// bytes from each p.
template <int kStride, class D>
HWY_INLINE hn::VFromD<D> pair_lanes(D d, const std::uint8_t* const* groups) {
    static_assert(kStride == 1 || kStride == 4);
#if PLIMSO_SIMD_X86
    if constexpr (kX86Blocks<D> && kStride == 4) {
        // Bytes b0 .. b7 as the 16-bit values b0 b4 b1 b5 b2 b6 b3 b7.
        const hn::Repartition<std::uint8_t, D> d8;
        alignas(16) static constexpr std::uint8_t kOrder[16] = {0, 0x80, 4, 0x80, 1, 0x80, 5, 0x80,
                                                                2, 0x80, 6, 0x80, 3, 0x80, 7, 0x80};
        const auto eight = x86_blocks(d, [&](std::size_t g) {
            return hn::Vec128<std::uint8_t>{hn::LoadU(hn::Full64<std::uint8_t>(), groups[g]).raw};
        });
        return hn::BitCast(d, hn::TableLookupBytesOr0(eight, hn::LoadDup128(d8, kOrder)));
    } else
#endif
    {
        return by_groups(d, [&](auto dg, std::size_t g) {
            const hn::Rebind<std::uint8_t, decltype(dg)> d8;
            return hn::Or(hn::PromoteTo(dg, hn::LoadU(d8, groups[g])),
                          hn::ShiftLeft<16>(hn::PromoteTo(dg, hn::LoadU(d8, groups[g] + kStride))));
        });
    }
}

// The 2 x 2 neighbours of kChannels-byte pixels, one channel to a lane:
// lane i of group g holds the bytes p[i], p[i + kChannels], p[i + step] and
// p[i + step + kChannels], p = groups[g], lowest first. Reads 8 bytes from
// p and 8 from p + step.
template <int kChannels, class D>
HWY_INLINE hn::VFromD<D> neighbour_lanes(D d, const std::uint8_t* const* groups, std::ptrdiff_t step) {
    static_assert(kChannels >= 1 && kChannels <= 4);
#if PLIMSO_SIMD_X86
    if constexpr (kX86Blocks<D>) {
        const hn::Repartition<std::uint8_t, D> d8;
        const hn::Full128<std::uint8_t> d8b;
        const hn::Full64<std::uint8_t> d8h;
        alignas(16) static constexpr std::uint8_t kOrder[16] = {
            0, kChannels, 8, 8 + kChannels, 1, 1 + kChannels, 9, 9 + kChannels,
            2, 2 + kChannels, 10, 10 + kChannels, 3, 3 + kChannels, 11, 11 + kChannels};
        const auto sixteen = x86_blocks(d, [&](std::size_t g) {
            return hn::Combine(d8b, hn::LoadU(d8h, groups[g] + step), hn::LoadU(d8h, groups[g]));
        });
        return hn::BitCast(d, hn::TableLookupBytes(sixteen, hn::LoadDup128(d8, kOrder)));
    } else
#endif
    {
        return by_groups(d, [&](auto dg, std::size_t g) {
            const hn::Rebind<std::uint8_t, decltype(dg)> d8;
            const auto at = [&](std::ptrdiff_t offset) { return hn::PromoteTo(dg, hn::LoadU(d8, groups[g] + offset)); };
            return hn::Or(hn::Or(at(0), hn::ShiftLeft<8>(at(kChannels))),
                          hn::Or(hn::ShiftLeft<16>(at(step)), hn::ShiftLeft<24>(at(step + kChannels))));
        });
    }
}

#if PLIMSO_SIMD_X86
// A step of four vectors as bytes clamped to 0..255: block b holds block b
// of each vector in turn (x86's packs, signed then unsigned).
template <class D>
HWY_INLINE auto pack_blocks(D d, const hn::VFromD<D> (&s)[4]) {
    const hn::Repartition<std::int16_t, D> d16;
    const auto first = hn::ReorderDemote2To(d16, s[0], s[1]), second = hn::ReorderDemote2To(d16, s[2], s[3]);
    const hn::Repartition<std::uint8_t, D> d8;
    (void)d;
    if constexpr (kGroups<D> == 1) {
        return hn::VFromD<decltype(d8)>{_mm_packus_epi16(first.raw, second.raw)};
    } else {
        static_assert(kGroups<D> == 2);
        return hn::VFromD<decltype(d8)>{_mm256_packus_epi16(first.raw, second.raw)};
    }
}

// Calls use(block, b) with each 128-bit block b of the bytes v.
template <class V, class F>
HWY_INLINE void for_blocks(V v, const F& use) {
    if constexpr (sizeof(v.raw) == 16) {
        use(hn::Vec128<std::uint8_t>{v.raw}, 0);
    } else {
        const hn::Full128<std::uint8_t> d8;
        use(hn::LowerHalf(v), 0);
        use(hn::UpperHalf(d8, v), 1);
    }
}
#endif

// Writes a step of V vectors as bytes clamped to 0..255, group g of vector k
// at out + slot<D, V>(k, g): V x Lanes bytes.
template <class D, std::size_t V>
HWY_INLINE void store_bytes(D d, const hn::VFromD<D> (&s)[V], std::uint8_t* out) {
#if PLIMSO_SIMD_X86
    if constexpr (kX86Blocks<D> && V == 4) {
        hn::StoreU(pack_blocks(d, s), hn::Repartition<std::uint8_t, D>(), out);
    } else
#endif
    {
        unroll<V>([&](auto k) {
            for_groups(d, s[k], [&](auto dg, auto group, std::size_t g) {
                const hn::Rebind<std::uint8_t, decltype(dg)> d8;
                hn::StoreU(hn::DemoteTo(d8, group), d8, out + slot<D, V>(k, g));
            });
        });
    }
}

// As store_bytes, but the bytes of group g of each vector go to a row of
// their own, rows[g] + at: V x 4 bytes to each row (V bytes to one row, from
// one-lane vectors).
template <class D, std::size_t V>
HWY_INLINE void store_rows(D d, const hn::VFromD<D> (&s)[V], std::uint8_t* const* rows, std::size_t at) {
#if PLIMSO_SIMD_X86
    if constexpr (kX86Blocks<D> && V == 4) {
        for_blocks(pack_blocks(d, s), [&](hn::Vec128<std::uint8_t> block, std::size_t b) {
            hn::StoreU(block, hn::Full128<std::uint8_t>(), rows[b] + at);
        });
    } else
#endif
    {
        unroll<V>([&](auto k) {
            for_groups(d, s[k], [&](auto dg, auto group, std::size_t g) {
                const hn::Rebind<std::uint8_t, decltype(dg)> d8;
                hn::StoreU(hn::DemoteTo(d8, group), d8, rows[g] + at + k * kGroupLanes<D>);
            });
        });
    }
}

// The byte order that gathers the first kChannels bytes of each 4-byte
// pixel of a block at its front.
template <int kChannels>
struct FirstChannels {
    alignas(16) std::uint8_t order[16] = {};
    constexpr FirstChannels() {
        for (int i = 0; i < 4 * kChannels; ++i) order[i] = static_cast<std::uint8_t>(i / kChannels * 4 + i % kChannels);
    }
};

// As store_bytes for a step of four vectors whose every 4 bytes hold the
// channels of one pixel, of which the first kChannels are written, one pixel
// after the other: kChannels x Lanes bytes.
template <int kChannels, class D>
HWY_INLINE void store_pixels(D d, const hn::VFromD<D> (&s)[4], std::uint8_t* out) {
    static_assert(kChannels >= 1 && kChannels <= 4);
#if PLIMSO_SIMD_X86
    if constexpr (kX86Blocks<D>) {
        const hn::Full128<std::uint8_t> d8;
        const hn::Full64<std::uint8_t> d8h;
        const hn::Full32<std::uint8_t> d8q;
        static constexpr FirstChannels<kChannels> kOrder;
        for_blocks(pack_blocks(d, s), [&](hn::Vec128<std::uint8_t> block, std::size_t b) {
            std::uint8_t* to = out + b * 4 * kChannels;
            if constexpr (kChannels == 4) {
                hn::StoreU(block, d8, to);
                return;
            }
            const auto packed = hn::TableLookupBytes(block, hn::Load(d8, kOrder.order));
            if constexpr (kChannels == 1) {
                hn::StoreU(hn::LowerHalf(d8q, hn::LowerHalf(packed)), d8q, to);
            } else {
                hn::StoreU(hn::LowerHalf(packed), d8h, to);
                if constexpr (kChannels == 3) {
                    hn::StoreU(hn::LowerHalf(d8q, hn::UpperHalf(d8h, packed)), d8q, to + 8);
                }
            }
        });
    } else
#endif
    {
        constexpr std::size_t kPixels = hn::MaxLanes(D());
        std::uint8_t staged[4 * kPixels];
        store_bytes(d, s, staged);
        for (std::size_t p = 0; p < kPixels; ++p) std::memcpy(out + p * kChannels, staged + 4 * p, kChannels);
    }
}

// The pixels of three bytes as 32-bit lanes, the three in the low bytes of
// a lane, and back; x86 moves whole blocks, so these read and write up to
// kRgbSlack<D> bytes past the 3 x Lanes bytes of the pixels.
template <class D>
inline constexpr std::size_t kRgbSlack = kX86Blocks<D> && kGroups<D> == 1 ? 4 : 0;

// Lane i: p[3i] | p[3i + 1] << 8 | p[3i + 2] << 16.
template <class D>
HWY_INLINE hn::VFromD<D> rgb_lanes(D d, const std::uint8_t* p) {
    static_assert(sizeof(hn::TFromD<D>) == 4);
#if PLIMSO_SIMD_X86
    if constexpr (kX86Blocks<D> && kGroups<D> == 1) {
        const hn::Full128<std::uint8_t> d8;
        alignas(16) static constexpr std::uint8_t kOrder[16] = {0, 1, 2, 0x80, 3, 4,  5,  0x80,
                                                                6, 7, 8, 0x80, 9, 10, 11, 0x80};
        return hn::BitCast(d, hn::TableLookupBytesOr0(hn::LoadU(d8, p), hn::Load(d8, kOrder)));
    } else
#endif
    {
        const hn::Rebind<std::uint8_t, D> d8;
        hn::VFromD<decltype(d8)> r, g, b;
        hn::LoadInterleaved3(d8, p, r, g, b);
        return hn::Or(hn::PromoteTo(d, r),
                      hn::Or(hn::ShiftLeft<8>(hn::PromoteTo(d, g)), hn::ShiftLeft<16>(hn::PromoteTo(d, b))));
    }
}

// Writes the three low bytes of each lane of v, lane after lane, at p.
template <class D>
HWY_INLINE void store_rgb(D /* d */, hn::VFromD<D> v, std::uint8_t* p) {
    static_assert(sizeof(hn::TFromD<D>) == 4);
#if PLIMSO_SIMD_X86
    if constexpr (kX86Blocks<D> && kGroups<D> == 1) {
        const hn::Full128<std::uint8_t> d8;
        static constexpr FirstChannels<3> kOrder;
        hn::StoreU(hn::TableLookupBytes(hn::BitCast(d8, v), hn::Load(d8, kOrder.order)), d8, p);
    } else
#endif
    {
        const hn::Rebind<std::uint8_t, D> d8;
        hn::StoreInterleaved3(hn::TruncateTo(d8, v), hn::TruncateTo(d8, hn::ShiftRight<8>(v)),
                              hn::TruncateTo(d8, hn::ShiftRight<16>(v)), d8, p);
    }
}

}  // namespace plimso::core::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // PLIMSO_SIMD_BLOCKS_INL_HPP
