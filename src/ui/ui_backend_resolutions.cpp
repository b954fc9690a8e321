// The custom resolutions of the display settings: one global list shared by all instances, entries
// written "<width> x <height>"; an instance that shows one has its flag and its frame-buffer size set.
#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "cld/cld.h"
#include "conf/conf.h"
#include "ui/ui_backend.h"
#include "utl/utl_save_result.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UI;

namespace {

constexpr const char* kUiCustomResolutionsKey = "lkv.custom_resolutions";

// The list goes to the file on its own: edits a user has not saved yet on an open settings page stay
// pending. A list that could not be written stays pending too, for the page to tell.
UtlSaveResult uiStoreCustomResolutions(const std::vector<std::string>& list) {
  ::confSetList(kUiCustomResolutionsKey, list);
  const UtlSaveResult saved = UtlSaveResult::of(::confCommitKeys({kUiCustomResolutionsKey}));
  if (!saved) XLOGF_E("{}: {} not committed: err {}", __func__, kUiCustomResolutionsKey, saved.error());
  return saved;
}

std::optional<int32_t> uiParseDecimal(const std::string& piece) {
  const std::string text = xstrTrim(piece);
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

QStringList UiBackend::getCustomResolutionList() {
  std::vector<std::string>& cache = uiBackendCtx()->customResolutions;
  const std::string raw = ::confGetListString(kUiCustomResolutionsKey);
  cache.clear();
  if (!raw.empty()) {
    // Every piece counts, empty ones between two commas too.
    size_t start = 0;
    for (size_t comma; (comma = raw.find(',', start)) != std::string::npos; start = comma + 1)
      cache.push_back(raw.substr(start, comma - start));
    cache.push_back(raw.substr(start));
  }
  QStringList out;
  for (const std::string& entry : cache) out << QString::fromStdString(entry);
  return out;
}

int UiBackend::getRowsCount() {
  const int n = int(uiBackendCtx()->customResolutions.size());
  return n <= 0 ? -1 : (n + 2) / 3;
}

bool UiBackend::setCustomResolutionList(const QString& resolution) {
  std::vector<std::string> list = ::confGetList(kUiCustomResolutionsKey);
  list.push_back(resolution.toStdString());
  if (!uiStoreCustomResolutions(list)) return false;
  const std::string instance = ::confGetCurrentInstance();
  cldSendCustomResolutionStats(resolution.toStdString(), instance.substr(0, instance.find('_')));
  return true;
}

bool UiBackend::updateCustomResolutionList(const QString& data) {
  std::vector<std::string> list = ::confGetList(kUiCustomResolutionsKey);
  const auto found = std::find(list.begin(), list.end(), data.toStdString());
  if (found != list.end()) list.erase(found);
  const UtlSaveResult saved = uiStoreCustomResolutions(list);
  getCustomResolutionList();
  return saved.ok();
}

bool UiBackend::checkIfResCanBeDeleted(const QString& resolution) {
  std::vector<std::string> parts;
  for (std::string& part : xstrSplit(resolution.toStdString(), "x"))
    if (!part.empty()) parts.push_back(std::move(part));
  // Without a width and a height there is no size another instance could be showing.
  const std::optional<int32_t> width = parts.size() >= 2 ? uiParseDecimal(parts[0]) : std::nullopt;
  const std::optional<int32_t> height = parts.size() >= 2 ? uiParseDecimal(parts[1]) : std::nullopt;
  if (!width || !height) return true;
  const std::string current = ::confGetCurrentInstance();
  for (const std::string& name : ::confGetInstanceNames()) {
    if (name == current) continue;
    const std::string prefix = "lkv.instance." + name + ".";
    if (::confGetBool(prefix + "custom_resolution_selected") && ::confGetI32(prefix + "fb_width") == *width &&
        ::confGetI32(prefix + "fb_height") == *height)
      return false;
  }
  return true;
}

bool UiBackend::checkIfResCanBeSaved(int width, int height) {
  const std::string text = fmt::format("{} x {}", width, height);
  const std::vector<std::string> list = ::confGetList(kUiCustomResolutionsKey);
  return std::find(list.begin(), list.end(), text) != list.end();
}
