/*
 * Picks the primary monitor by falling back through weaker criteria, so a non-empty list always
 * gives an index.
 */
#include "platform/monitors.h"

namespace tarvo {
namespace {

bool contains_origin(const MonitorMode& m) {
  // The right and bottom edges are exclusive: x = -1920 with width 1920 ends at 0 and misses the
  // origin.
  const int64_t right = int64_t{m.x} + m.width;
  const int64_t bottom = int64_t{m.y} + m.height;
  return m.x <= 0 && 0 < right && m.y <= 0 && 0 < bottom;
}

}  // namespace

std::optional<size_t> choose_primary(std::span<const PrimaryCandidate> monitors) {
  if (monitors.empty()) return std::nullopt;
  for (size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].named_primary) return i;
  }
  for (size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].mode && contains_origin(*monitors[i].mode)) return i;
  }
  return 0;
}

}  // namespace tarvo
