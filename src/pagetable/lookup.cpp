/*
 * Finds the seeds and slots that slot_of in lookup.h later reads. Keys are grouped by their hash
 * under seed 0, then each non-empty group tries seeds until its keys land in distinct free slots.
 * Both sides reduce the same hash by the same array sizes, so neither can change alone.
 */
#include "lookup.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace zelvane::pagetable::lookup {

Built build(std::span<const std::string_view> keys) {
  {
    // Equal keys collide under every seed, so a repeat has to be refused before the search.
    std::unordered_set<std::string_view> seen;
    for (std::string_view k : keys) {
      if (!seen.insert(k).second) throw std::invalid_argument("page path repeats: " + std::string(k));
    }
  }
  const std::size_t n = keys.size();
  Built out;
  // Eight keys give 5 buckets and 11 slots; the + 1 keeps both moduli non-zero for no keys.
  out.seeds.assign(n / 2 + 1, 0);
  out.slots.assign(n + n / 4 + 1, kNoEntry);

  std::vector<std::vector<std::uint32_t>> buckets(out.seeds.size());
  for (std::uint32_t i = 0; i < n; ++i) buckets[hash(keys[i], 0) % buckets.size()].push_back(i);
  std::vector<std::size_t> order(buckets.size());
  for (std::size_t b = 0; b < order.size(); ++b) order[b] = b;
  // Largest buckets first, while most slots are still free.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  std::vector<std::size_t> taken;
  for (std::size_t b : order) {
    // Sizes descend, so only empty buckets remain; their seed stays 0.
    if (buckets[b].empty()) break;
    for (std::uint32_t seed = 1;; ++seed) {
      // Reached once the 32-bit counter wraps round.
      if (seed == 0) throw std::runtime_error("page table: no seed places every path");
      taken.clear();
      bool fits = true;
      for (std::uint32_t i : buckets[b]) {
        std::size_t s = hash(keys[i], seed) % out.slots.size();
        if (out.slots[s] != kNoEntry || std::find(taken.begin(), taken.end(), s) != taken.end()) {
          fits = false;
          break;
        }
        taken.push_back(s);
      }
      if (!fits) continue;
      for (std::size_t j = 0; j < taken.size(); ++j) out.slots[taken[j]] = buckets[b][j];
      out.seeds[b] = seed;
      break;
    }
  }
  return out;
}

}  // namespace zelvane::pagetable::lookup
