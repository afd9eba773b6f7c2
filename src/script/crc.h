#pragma once
// Table-driven CRC calculators used by the script global `crc`.
//
// Crc16/Crc32/Crc64 build a 256-entry table per polynomial on first use and cache it.
// Thread-safety: Checksum may be called from any thread; lookups take no lock, building a
// missing table is serialised by the calculator's lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

namespace script {

template <class T>
class CrcTableCache {
 public:
  using Table = std::array<T, 256>;
  template <class Build>
  const Table& computeIfAbsent(T poly, Build build) {
    {
      std::shared_lock lock(mu_);
      auto it = tabs_.find(poly);
      if (it != tabs_.end()) return *it->second;
    }
    std::lock_guard build_lock(lock_);
    {
      std::shared_lock lock(mu_);
      auto it = tabs_.find(poly);
      if (it != tabs_.end()) return *it->second;
    }
    auto table = std::make_unique<Table>(build(poly));
    builds_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(mu_);
    return *tabs_.emplace(poly, std::move(table)).first->second;
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return tabs_.size();
  }
  // How many tables were built; equals Size() unless something is wrong with the cache.
  size_t Builds() const { return builds_.load(std::memory_order_relaxed); }

 private:
  mutable std::shared_mutex mu_;  // guards tabs_ (held only for the map operation)
  std::mutex lock_;               // serialises building
  std::map<T, std::unique_ptr<Table>> tabs_;
  std::atomic<size_t> builds_{0};
};

// 16-bit CRC, register starting at 0xFFFF, no final XOR. Entry i of the table for poly is
// built MSB-first from i<<8: eight rounds of "shift left (16 bits), XOR poly when the value
// before the shift had a bit in common with poly" — the form the scripts were written against.
class Crc16 {
 public:
  uint16_t Checksum(std::span<const uint8_t> data, uint16_t poly);
  CrcTableCache<uint16_t>& Cache() { return cache_; }

 private:
  CrcTableCache<uint16_t> cache_;
};

// Reflected CRC-32 (poly in bit-reversed notation), init and final XOR all ones.
class Crc32 {
 public:
  uint32_t Checksum(std::span<const uint8_t> data, uint32_t poly);
  CrcTableCache<uint32_t>& Cache() { return cache_; }

 private:
  CrcTableCache<uint32_t> cache_;
};

// Reflected CRC-64, init and final XOR all ones.
class Crc64 {
 public:
  uint64_t Checksum(std::span<const uint8_t> data, uint64_t poly);
  CrcTableCache<uint64_t>& Cache() { return cache_; }

 private:
  CrcTableCache<uint64_t> cache_;
};

// CRC-16/MODBUS over a constant table; stateless.
struct CrcModbus {
  static uint16_t Checksum(std::span<const uint8_t> data);
  static const std::array<uint16_t, 256>& Table();
};

// A script number as a polynomial: truncated toward zero, saturated to int64 (NaN gives 0).
int64_t PolynomialFromDouble(double v);

}  // namespace script
