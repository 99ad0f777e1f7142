#include "net/rpc/rpc-filter-internal.h"

#include <atomic>
#include <typeindex>
#include <unordered_map>

#include "absl/base/internal/raw_logging.h"
#include "base/dynamic_annotations.h"

namespace rpc {
namespace {

// Keyed by the class: hashed by its hash code, compared for type equality.
using FilterMap = std::unordered_map<std::type_index, const FilterCreator*>;

std::atomic<const FilterMap*> filter_map{nullptr};

// The published map; the empty one is made on first use.
const FilterMap* CurrentMap() {
  static const bool published = [] {
    filter_map.store(new FilterMap, std::memory_order_release);
    return true;
  }();
  (void)published;
  return filter_map.load(std::memory_order_acquire);
}

// Applies `change` to a copy of the current map and publishes the copy;
// starts over from the newer map when another writer published first.
template <typename Change>
void Update(Change change) {
  const FilterMap* current = CurrentMap();
  for (;;) {
    FilterMap* const copy = new FilterMap(*current);
    change(copy);
    if (filter_map.compare_exchange_strong(current, copy, std::memory_order_acq_rel)) {
      // Readers may still hold the old map.
      AnnotateLeakingObjectPtr(current);
      return;
    }
    delete copy;  // never published; `current` now holds the newer map
  }
}

}  // namespace

void RegisterRpcFilter(const std::type_info& type, const FilterCreator* creator) {
  Update([&type, creator](FilterMap* map) {
    if (!map->emplace(std::type_index(type), creator).second) {
      ABSL_RAW_LOG(FATAL, "Filter for %s is already registered.", type.name());
    }
  });
}

void UnregisterRpcFilter(const std::type_info& type) {
  Update([&type](FilterMap* map) {
    if (map->erase(std::type_index(type)) == 0) {
      ABSL_RAW_LOG(FATAL, "Filter for %s is not currently registered.", type.name());
    }
  });
}

bool IsRpcFilterRegistered(const std::type_info& type) {
  const FilterMap* const map = CurrentMap();
  return map->find(std::type_index(type)) != map->end();
}

RpcFilter* CreateRpcFilter(const std::type_info& type, void* argument) {
  const FilterMap* const map = CurrentMap();
  const auto it = map->find(std::type_index(type));
  if (it == map->end()) return nullptr;
  return it->second->create(it->second->context, argument);
}

}  // namespace rpc
