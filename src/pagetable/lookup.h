// The perfect-hash lookup of the page table, shared by the build-time
// generator and the program so that both place every path in the same slot.
//
// Hash and displace: a path falls into bucket hash(path, 0) % buckets; each
// bucket has a seed chosen so that hash(path, seed) % slots puts every path of
// that bucket into a slot of its own. A lookup is two hashes and one compare.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zelvane::pagetable::lookup {

inline constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

// FNV-1a over the bytes, started from the seed, with a final mix so that the
// low bits depend on every byte. Must never change without regenerating.
constexpr std::uint64_t hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// The slot of a key: an index into `slots` (both spans non-empty).
constexpr std::size_t slot_of(std::string_view key, std::span<const std::uint32_t> seeds,
                              std::span<const std::uint32_t> slots) {
  std::uint32_t seed = seeds[hash(key, 0) % seeds.size()];
  return hash(key, seed) % slots.size();
}

struct Built {
  std::vector<std::uint32_t> seeds;
  std::vector<std::uint32_t> slots;  // index into the keys, or kNoEntry
};

// Lays out the lookup for these keys (slots[slot_of(keys[i])] == i). Throws
// std::invalid_argument when a key repeats.
Built build(std::span<const std::string_view> keys);

}  // namespace zelvane::pagetable::lookup
