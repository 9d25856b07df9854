#pragma once
// One page of a list and the total under the same filter.
#include <cstdint>
#include <vector>

namespace korvane::repository {

template <class T>
struct Page {
  std::vector<T> items;
  int64_t total = 0;
};

// OFFSET of a 1-based page; pages and sizes below 1 count as 1.
inline int64_t Offset(int64_t page, int64_t size) {
  if (page < 1) page = 1;
  if (size < 1) size = 1;
  return (page - 1) * size;
}
inline int64_t Limit(int64_t size) { return size < 1 ? 1 : size; }

}  // namespace korvane::repository
