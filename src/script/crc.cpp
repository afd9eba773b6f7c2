/*
 * Computes CRCs one byte at a time from 256-entry tables. Each Checksum fetches its polynomial's
 * table from the calculator's cache, building it on first use, then folds the data through it;
 * CrcModbus uses one fixed table. The 16-bit variants share update16 and differ only in how their
 * table is built.
 */
#include "script/crc.h"

#include <cmath>
#include <limits>

namespace script {

namespace {

// Entry i is byte i after eight right shifts, low bit first; for 0xA001, entry 1 ends as 0xC0C1.
template <class T>
std::array<T, 256> reflectedTable(T poly) {
  std::array<T, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    T v = static_cast<T>(i);
    for (int k = 0; k < 8; ++k) v = (v & 1) ? static_cast<T>((v >> 1) ^ poly) : static_cast<T>(v >> 1);
    t[i] = v;
  }
  return t;
}

std::array<uint16_t, 256> table16(uint16_t poly) {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t v = static_cast<uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) {
      // Tested before the shift, which discards the top bit. For 0x1021, entry 1 first hits in
      // round five: 0x1000 becomes 0x3021.
      bool hit = (v & poly) != 0;
      v = static_cast<uint16_t>(v << 1);
      if (hit) v ^= poly;
    }
    t[i] = v;
  }
  return t;
}

template <class T>
T reflectedChecksum(std::span<const uint8_t> data, const std::array<T, 256>& table) {
  // Inverted at both ends, so empty data gives 0.
  T v = ~T(0);
  for (uint8_t b : data) v = table[(v ^ b) & 0xFF] ^ (v >> 8);
  return static_cast<T>(~v);
}

uint16_t update16(std::span<const uint8_t> data, const std::array<uint16_t, 256>& table) {
  // Empty data returns this start value unchanged.
  uint16_t v = 0xFFFF;
  for (uint8_t b : data) v = static_cast<uint16_t>((v >> 8) ^ table[(v ^ b) & 0xFF]);
  return v;
}

}  // namespace

uint16_t Crc16::Checksum(std::span<const uint8_t> data, uint16_t poly) {
  return update16(data, cache_.computeIfAbsent(poly, table16));
}

uint32_t Crc32::Checksum(std::span<const uint8_t> data, uint32_t poly) {
  return reflectedChecksum<uint32_t>(data, cache_.computeIfAbsent(poly, reflectedTable<uint32_t>));
}

uint64_t Crc64::Checksum(std::span<const uint8_t> data, uint64_t poly) {
  return reflectedChecksum<uint64_t>(data, cache_.computeIfAbsent(poly, reflectedTable<uint64_t>));
}

const std::array<uint16_t, 256>& CrcModbus::Table() {
  static const std::array<uint16_t, 256> table = reflectedTable<uint16_t>(0xA001);
  return table;
}

uint16_t CrcModbus::Checksum(std::span<const uint8_t> data) { return update16(data, Table()); }

int64_t PolynomialFromDouble(double v) {
  if (std::isnan(v)) return 0;
  // The bounds are exactly ±2^63; casting a double beyond int64 is undefined, so they come first.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(v));
}

}  // namespace script
