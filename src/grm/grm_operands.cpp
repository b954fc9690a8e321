// Rule expressions: the operand classes, the operators and their comparison rules, and the parse of
// one expression object into two operands and an operator.
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

#include <re2/re2.h>

#include "appc/appc.h"
#include "conf/conf.h"
#include "gr/gr.h"
#include "grm/grm_context.h"
#include "utl/utl.h"
#include "utl/utl_sem.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_GRM;

namespace {

// A regular expression from a rule file runs on the caller's thread: both the pattern and the text it
// is matched against stay small.
constexpr size_t kGrmMaxRegexPattern = 256;
constexpr size_t kGrmMaxRegexValue = 1024;

constexpr const char* kOperatorNames[] = {"LessThan", "GreaterThan",  "Equal",          "NotEqual",
                                          "LessThanEqual", "GreaterThanEqual", "StartsWith", "Contains",
                                          "DoesNotContain", "LikeRegex", "In", "NotIn"};

// The text as the C library's decimal conversion reads it (blanks, a sign, digits; the rest ignored);
// false without digits or outside the 32-bit range.
bool grmParseDecimal(const std::string& text, int32_t* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(begin, &end, 10);
  if (end == begin || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Split at every ",", items kept as they are (an empty text has none).
std::vector<std::string> grmSplitEvery(const std::string& text) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return items;
    start = comma + 1;
  }
}

bool grmContainsItem(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool grmIsOrdering(GrmOperator op) { return op <= GRM_OP_GREATER_THAN_EQUAL; }

// Patterns come from the cloud's rules: they run on a matcher whose time is linear in the value, so
// that no pattern and no value can make a match cost more than a bounded time. A pattern it does not
// take (a back-reference, a look-around, a syntax error) matches nothing, told once.
bool grmLikeRegex(const std::string& value, const std::string& pattern) {
  if (pattern.size() > kGrmMaxRegexPattern || value.size() > kGrmMaxRegexValue) return false;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(1 << 20);
  const RE2 matcher(pattern, options);
  if (!matcher.ok()) {
    static std::mutex mutex;
    static std::set<std::string> told;  // bounded: the rules hold a bounded number of patterns
    std::lock_guard<std::mutex> lock(mutex);
    if (told.size() < 256 && told.insert(pattern).second)
      XLOGF_W("{}: the pattern \"{}\" is not taken ({}); it matches nothing", "grmLikeRegex", xlogEscape(pattern),
              matcher.error());
    return false;
  }
  return RE2::FullMatch(xstrToLower(value), matcher);
}

template <typename T>
const T* grmOther(const GrmOperand* other) {
  return dynamic_cast<const T*>(other);
}

}  // namespace

bool grmOrdered(int cmp, GrmOperator op) {
  switch (op) {
    case GRM_OP_LESS_THAN: return cmp < 0;
    case GRM_OP_GREATER_THAN: return cmp > 0;
    case GRM_OP_EQUAL: return cmp == 0;
    case GRM_OP_NOT_EQUAL: return cmp != 0;
    case GRM_OP_LESS_THAN_EQUAL: return cmp <= 0;
    case GRM_OP_GREATER_THAN_EQUAL: return cmp >= 0;
    default: return false;
  }
}

GrmOperator grmOperatorFromName(const std::string& name) {
  for (uint32_t i = 0; i < std::size(kOperatorNames); ++i)
    if (xstrEqualNoCase(name, kOperatorNames[i])) return static_cast<GrmOperator>(i);
  return GRM_OP_NONE;
}

// ---- Comparison rules ----

bool grmCompareInt(int32_t value, const std::string& right, GrmOperator op) {
  if (grmIsOrdering(op)) {
    int32_t n = 0;
    if (!grmParseDecimal(right, &n)) return false;
    return grmOrdered(value < n ? -1 : value > n ? 1 : 0, op);
  }
  if (op != GRM_OP_IN && op != GRM_OP_NOT_IN) return false;
  const std::string text = std::to_string(value);
  bool found = false;
  for (const std::string& item : grmSplitEvery(right)) found = found || xstrEqualNoCase(xstrTrim(item), text);
  return op == GRM_OP_IN ? found : !found;
}

bool grmCompareString(const std::string& value, const std::string& right, GrmOperator op) {
  switch (op) {
    case GRM_OP_EQUAL: return xstrEqualNoCase(value, right);
    case GRM_OP_NOT_EQUAL: return !xstrEqualNoCase(value, right);
    case GRM_OP_STARTS_WITH: return xstrStartsWithNoCase(value, right);
    case GRM_OP_CONTAINS: return xstrContainsNoCase(value, right);
    case GRM_OP_DOES_NOT_CONTAIN: return !xstrContainsNoCase(value, right);
    case GRM_OP_LIKE_REGEX: return grmLikeRegex(value, right);
    case GRM_OP_IN:
    case GRM_OP_NOT_IN: {
      const std::vector<std::string> tokens = xstrSplit(xstrToLower(right), ",");
      const bool found = grmContainsItem(tokens, xstrToLower(value));
      return op == GRM_OP_IN ? found : !found;
    }
    default: return false;
  }
}

bool grmCompareMultiString(const std::vector<std::string>& value, const std::string& right, GrmOperator op) {
  const std::vector<std::string> items = grmSplitEvery(right);
  auto allIn = [](const std::vector<std::string>& from, const std::vector<std::string>& in) {
    return std::all_of(from.begin(), from.end(), [&](const std::string& item) { return grmContainsItem(in, item); });
  };
  switch (op) {
    case GRM_OP_EQUAL: return value.size() == items.size() && allIn(value, items);
    case GRM_OP_NOT_EQUAL: return !(value.size() == items.size() && allIn(value, items));
    case GRM_OP_CONTAINS: return allIn(items, value);
    case GRM_OP_DOES_NOT_CONTAIN: return !allIn(items, value);
    default: return false;
  }
}

bool grmCompareBool(bool value, bool right, GrmOperator op) {
  if (op == GRM_OP_EQUAL) return value == right;
  if (op == GRM_OP_NOT_EQUAL) return value != right;
  return false;
}

// ---- Value families ----

bool GrmOperandBool::compare(const GrmOperand* other, const std::string&, GrmOperator op) const {
  const auto* right = grmOther<GrmOperandBool>(other);
  return right && grmCompareBool(get(), right->get(), op);
}

bool GrmOperandInt::compare(const GrmOperand* other, const std::string&, GrmOperator op) const {
  const auto* right = grmOther<GrmOperandString>(other);
  return right && grmCompareInt(get(), right->get(), op);
}

bool GrmOperandString::compare(const GrmOperand* other, const std::string&, GrmOperator op) const {
  const auto* right = grmOther<GrmOperandString>(other);
  return right && grmCompareString(get(), right->get(), op);
}

bool GrmOperandMultiString::compare(const GrmOperand* other, const std::string&, GrmOperator op) const {
  const auto* right = grmOther<GrmOperandString>(other);
  return right && grmCompareMultiString(get(), right->get(), op);
}

// ---- Operands read at each evaluation ----

int32_t GrmOperandAppVersionCode::get() const {
  AppcAppInfo info;
  AppcInstance* cache = appcGetInstance();
  if (!cache || cache->getApp(package, info) != 0) return -1;
  return info.versionCode;
}

bool GrmOperandAppRunningCountAcrossInstances::get() const {
  {
    GrmContext& ctx = grmCtx();
    std::lock_guard<std::recursive_mutex> lock(ctx.mutex);
    ctx.launchCountedPackages.insert(package);
  }
  const std::string name = "plr_" + package + "_launch";
  XLOGF_I("Acquiring package semaphore: {}, count: {}", name, count);
  // The first probe on the machine fixes the semaphore's size; players only read it.
  const int fd = utlTryTakeSemaphoreUnit(name, utlInitSemaphoreSize(name, count));
  if (fd == -1) {
    XLOGF_W("Count exceeded to acquire package semaphore: {}, count: {}", name, count);
    return false;
  }
  utlGiveSemaphoreUnit(fd);
  return true;
}

bool GrmOperandCustomKeyMappingExists::get() const {
  std::error_code ec;
  const bool exists = std::filesystem::exists(
      grmEngineDir() / "UserData" / "InputMapper" / "UserFiles" / (package + ".cfg"), ec);
  if (ec) XLOGF_W("Key-mapping file of {} cannot be tested: {}", package, ec.message());
  return exists && !ec;
}

int32_t GrmOperandFps::get() const { return confGetInstanceI32("max_fps"); }

std::string GrmOperandDeviceProfile::get() const { return confGetInstanceString("device_profile_code"); }

std::string GrmOperandGpu::get() const {
  const GrApi* api = grGetApi();
  const char* name = api && api->getRendererName ? api->getRendererName() : nullptr;
  return name ? std::string(name) : std::string();
}

bool GrmOperandConfBool::get() const { return confGetBool(key); }
int32_t GrmOperandConfI32::get() const { return confGetI32(key); }
int32_t GrmOperandConfI64::get() const { return static_cast<int32_t>(confGetI64(key)); }
std::string GrmOperandConfString::get() const { return confGetString(key); }
std::vector<std::string> GrmOperandConfMultiString::get() const { return confGetList(key); }

// ---- Parsing an expression ----

namespace {

// The configuration operand of a "Conf" expression, or null after the "Undefined expression type"
// line. Only keys the property directory lists under the key as read become operands: reading any
// other key would stop the process.
std::unique_ptr<GrmOperand> grmMakeConfOperand(const std::string& contextJson, const std::string& rightOperand,
                                               std::unique_ptr<GrmOperand>* right) {
  std::string key = contextJson;
  if (const size_t open = contextJson.find('"'); open != std::string::npos) {
    const size_t close = contextJson.find('"', open + 1);
    key = contextJson.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
  }
  const size_t firstDot = key.find('.');
  const std::string part = firstDot == std::string::npos ? key : key.substr(firstDot + 1);
  const std::string segment = part.substr(0, part.find('.'));
  std::string fullKey = key, shownKey = key;
  int32_t type = CONF_PROP_NONE;
  if (segment == "instance") {
    const size_t placeholder = part.find("{instance}");
    if (placeholder != std::string::npos) {
      const size_t nameAt = placeholder + std::string("{instance}").size() + 1;
      const std::string property = nameAt < part.size() ? part.substr(nameAt) : std::string();
      fullKey.replace(fullKey.find("{instance}"), std::string("{instance}").size(), grmInstanceName());
      shownKey = fullKey;
      type = confGetPropType(property, true);
    }
  } else {
    type = confGetPropType(part, false);
  }
  // A key outside "lkv." is typed by the name after its first "." but would be read as written.
  if (type != CONF_PROP_NONE && (key.compare(0, 4, "lkv.") != 0 || !confValidateProp(fullKey, type, false)))
    type = CONF_PROP_NONE;
  std::unique_ptr<GrmOperand> left;
  switch (type) {
    case CONF_PROP_I32: left = std::make_unique<GrmOperandConfI32>(); break;
    case CONF_PROP_I64: left = std::make_unique<GrmOperandConfI64>(); break;
    case CONF_PROP_LIST: left = std::make_unique<GrmOperandConfMultiString>(); break;
    case CONF_PROP_STRING: left = std::make_unique<GrmOperandConfString>(); break;
    case CONF_PROP_BOOL: left = std::make_unique<GrmOperandConfBool>(); break;
    default:
      XLOG_E("Undefined expression type in Conf for GRM %s", shownKey.c_str());
      return nullptr;
  }
  dynamic_cast<GrmOperandConf&>(*left).key = fullKey;
  if (type == CONF_PROP_BOOL) *right = std::make_unique<GrmOperandBool>(rightOperand == "true");
  else *right = std::make_unique<GrmOperandString>(rightOperand);
  return left;
}

// A running-count limit: read as a decimal like every other number of a rule ("2 apps" is 2), and from
// 1 to the semaphore's most units.
bool grmParseRunningCount(const std::string& text, int32_t* count) {
  int32_t n = 0;
  if (!grmParseDecimal(text, &n) || n < 1 || n > kUtlSemaphoreMaxUnits) return false;
  *count = n;
  return true;
}

template <typename T>
std::unique_ptr<T> grmPackageOperand(const std::string& package) {
  auto operand = std::make_unique<T>();
  operand->package = package;
  return operand;
}

}  // namespace

int grmParseExpression(const std::string& package, const QJsonObject& object, GrmRule* rule,
                       bool* hasRunTimeExpression) {
  std::string values[4];
  const char* keys[] = {"contextJson", "leftOperand", "rightOperand", "operator"};
  for (int i = 0; i < 4; ++i) {
    QJsonValue value;
    if (!GRM_JSON_MEMBER(object, keys[i], QJsonValue::String, &value)) return -1;
    values[i] = value.toString().toStdString();
  }
  const std::string &contextJson = values[0], &leftOperand = values[1], &rightOperand = values[2],
                    &operatorName = values[3];

  auto expression = std::make_unique<GrmExpression>();
  expression->op = grmOperatorFromName(operatorName);
  expression->contextJson = contextJson;
  auto rightText = [&] { return std::make_unique<GrmOperandString>(rightOperand); };
  if (xstrEqualNoCase(leftOperand, "AppVersionCode")) {
    expression->left = grmPackageOperand<GrmOperandAppVersionCode>(package);
    expression->right = rightText();
  } else if (xstrEqualNoCase(leftOperand, "AppRunningCountAcrossInstances")) {
    auto left = grmPackageOperand<GrmOperandAppRunningCountAcrossInstances>(package);
    if (!grmParseRunningCount(rightOperand, &left->count)) {
      XLOGF_E("Running count \"{}\" of {} is not a number from 1 to {}: expression rejected", xlogEscape(rightOperand),
              package, kUtlSemaphoreMaxUnits);
      return -1;
    }
    expression->left = std::move(left);
    expression->right = std::make_unique<GrmOperandBool>(false);
    expression->op = GRM_OP_EQUAL;  // holds when no unit is free, whatever the file says
    rule->hasRunningCountCheck = true;
  } else if (xstrEqualNoCase(leftOperand, "CustomKeymappingExists")) {
    expression->left = grmPackageOperand<GrmOperandCustomKeyMappingExists>(package);
    expression->right = std::make_unique<GrmOperandBool>(rightOperand == "true");
  } else if (xstrEqualNoCase(leftOperand, "Fps")) {
    expression->left = std::make_unique<GrmOperandFps>();
    expression->right = rightText();
  } else if (xstrEqualNoCase(leftOperand, "DeviceProfile")) {
    expression->left = std::make_unique<GrmOperandDeviceProfile>();
    expression->right = rightText();
  } else if (xstrEqualNoCase(leftOperand, "Gpu")) {
    expression->left = std::make_unique<GrmOperandGpu>();
    expression->right = rightText();
  } else if (xstrEqualNoCase(leftOperand, "Conf")) {
    *hasRunTimeExpression = true;
    expression->left = grmMakeConfOperand(contextJson, rightOperand, &expression->right);
    if (!expression->left) return -1;
    expression->contextJson.clear();
  } else {
    // A fact of the product, the instance or the machine: decided now, once.
    return grmEvaluateSystemFact(leftOperand, rightOperand, operatorName) ? 0 : -1;
  }
  *hasRunTimeExpression = true;
  rule->expressions.push_back(std::move(expression));
  return 0;
}
