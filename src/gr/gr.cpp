// The gr context: the renderer's function table, all null until the renderer library fills it.
#include "gr/gr.h"

#include <atomic>

#include "gr/gr_published.h"

#include "xpl/xpl.h"

[[maybe_unused]] static constexpr int kLogTag = XLOG_TAG_GR;

GrApi* grGetApi() {
  // Zero-initialised before any thread runs and never freed: readers on any thread may look at it
  // while the process ends.
  static GrApi api{};
  return &api;
}

namespace {
std::atomic<bool> g_published{false};
}  // namespace

void grPublishApi() { g_published.store(true, std::memory_order_release); }

bool grApiPublished() { return g_published.load(std::memory_order_acquire); }
