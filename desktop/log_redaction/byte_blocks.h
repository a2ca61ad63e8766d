#pragma once
// Sixteen-byte blocks for the byte scanners: a block compares all its bytes at once (SSE2 where
// the compiler offers it, a plain loop elsewhere) and yields a bit mask, bit k for byte k.
// Scanners walk whole blocks while at least 16 bytes remain and finish byte by byte.

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::log_redaction::blocks {

#if defined(__SSE2__)
struct Block {
  __m128i v;
};
inline Block load(const char* p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))}; }
/// Every byte `c`.
inline Block splat(char c) { return {_mm_set1_epi8(c)}; }
/// Bytes equal in both.
inline Block eq(Block a, Block b) { return {_mm_cmpeq_epi8(a.v, b.v)}; }
/// Bytes equal to `c`.
inline Block eq(Block b, char c) { return {_mm_cmpeq_epi8(b.v, _mm_set1_epi8(c))}; }
/// Bytes equal to `c` once OR-ed with `bits` (0x20 folds ASCII letters onto lower case).
inline Block eq_or(Block b, char bits, char c) {
  return {_mm_cmpeq_epi8(_mm_or_si128(b.v, _mm_set1_epi8(bits)), _mm_set1_epi8(c))};
}
/// Bytes equal to `c` once AND-ed with `bits`.
inline Block eq_and(Block b, char bits, char c) {
  return {_mm_cmpeq_epi8(_mm_and_si128(b.v, _mm_set1_epi8(bits)), _mm_set1_epi8(c))};
}
/// Bytes below `c`, both taken as signed: with c = 0x21, the ASCII controls, space and every
/// byte of 0x80 or more.
inline Block lt_signed(Block b, char c) { return {_mm_cmplt_epi8(b.v, _mm_set1_epi8(c))}; }
inline Block operator|(Block a, Block b) { return {_mm_or_si128(a.v, b.v)}; }
inline Block operator&(Block a, Block b) { return {_mm_and_si128(a.v, b.v)}; }
inline Block none() { return {_mm_setzero_si128()}; }
inline uint32_t mask(Block b) { return static_cast<uint32_t>(_mm_movemask_epi8(b.v)); }
#else
struct Block {
  unsigned char v[16];
};
inline Block load(const char* p) {
  Block b;
  for (int k = 0; k < 16; ++k) b.v[k] = static_cast<unsigned char>(p[k]);
  return b;
}
template <class F>
inline Block each(Block b, F f) {
  Block r;
  for (int k = 0; k < 16; ++k) r.v[k] = f(b.v[k]) ? 0xFF : 0;
  return r;
}
inline Block splat(char c) {
  Block b;
  for (int k = 0; k < 16; ++k) b.v[k] = static_cast<unsigned char>(c);
  return b;
}
inline Block eq(Block a, Block b) {
  for (int k = 0; k < 16; ++k) a.v[k] = a.v[k] == b.v[k] ? 0xFF : 0;
  return a;
}
inline Block eq(Block b, char c) {
  return each(b, [&](unsigned char x) { return x == static_cast<unsigned char>(c); });
}
inline Block eq_or(Block b, char bits, char c) {
  return each(b, [&](unsigned char x) {
    return (x | static_cast<unsigned char>(bits)) == static_cast<unsigned char>(c);
  });
}
inline Block eq_and(Block b, char bits, char c) {
  return each(b, [&](unsigned char x) {
    return (x & static_cast<unsigned char>(bits)) == static_cast<unsigned char>(c);
  });
}
inline Block lt_signed(Block b, char c) {
  return each(b, [&](unsigned char x) {
    return static_cast<signed char>(x) < static_cast<signed char>(c);
  });
}
inline Block operator|(Block a, Block b) {
  for (int k = 0; k < 16; ++k) a.v[k] |= b.v[k];
  return a;
}
inline Block operator&(Block a, Block b) {
  for (int k = 0; k < 16; ++k) a.v[k] &= b.v[k];
  return a;
}
inline Block none() { return Block{}; }
inline uint32_t mask(Block b) {
  uint32_t m = 0;
  for (int k = 0; k < 16; ++k) m |= (b.v[k] ? 1u : 0u) << k;
  return m;
}
#endif

/// Index of the lowest set bit of a non-zero mask.
inline int lowest(uint32_t m) { return std::countr_zero(m); }

}  // namespace corvane::log_redaction::blocks
