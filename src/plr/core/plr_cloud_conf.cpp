// The two answers the start-up asks the cloud for: configuration values pushed to this installation
// and the default device profile code. Both arrive on the cloud thread; start-up never waits for them.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <string>
#include <vector>

#include "conf/conf.h"
#include "plr/plr.h"
#include "xpl/xlog_limit.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

// A body that does not parse reads as an empty object.
QJsonObject plrCloudReplyObject(const std::string& body) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object();
}

}  // namespace

bool plrCloudAnswerIsEmpty(const std::string& body) {
  return body.find_first_not_of(" \t\r\n") == std::string::npos;
}

bool plrCheckJsonValue(const char* function, int line, const std::string& name, const QJsonValue& value, int type,
                       int level) {
  const std::string shown = xlogEscape(name);
  if (value.isUndefined() || value.isNull()) {
    XLOG_AT(kLogTag, level, "%s: %d: json value %s: Not defined", function, line, shown.c_str());
    return false;
  }
  if (value.type() == type) return true;
  const char* expected = type == QJsonValue::Bool     ? "Bool"
                         : type == QJsonValue::Double ? "Double"
                         : type == QJsonValue::String ? "String"
                         : type == QJsonValue::Array  ? "Array"
                                                      : "Object";
  XLOG_AT(kLogTag, level, "%s: %d: json value %s: Invalid type %d expected %s", function, line, shown.c_str(),
          static_cast<int>(value.type()), expected);
  return false;
}

void plrOnConfUpdates(int error, const std::string& body) {
  static constexpr const char* kFunction = "main::<lambda_3>::operator ()";
  if (error != 0) return;
  const QJsonValue properties = plrCloudReplyObject(body).value(QStringLiteral("properties"));
  if (!plrCheckJsonValue(kFunction, __LINE__, "properties", properties, QJsonValue::Object,
                         plrCloudAnswerIsEmpty(body) ? XLOG_W : XLOG_E))
    return;
  const QJsonObject members = properties.toObject();
  // Qt keeps the members sorted by name: they are applied in that order.
  std::vector<std::string> applied;
  // The first refusals are logged with their keys, the rest counted: an answer of any size logs a
  // bounded number of lines.
  constexpr size_t kLoggedRefusals = 10;
  size_t refused = 0;
  for (auto it = members.begin(); it != members.end(); ++it) {
    const std::string key = it.key().toStdString();
    // A member of another kind ends the whole update; what it set before stays pending.
    if (!plrCheckJsonValue(kFunction, __LINE__, key, it.value(), QJsonValue::String)) break;
    // The store's gate of values from outside takes only listed keys with a value of the property's
    // type on one line that the property's declared kind lets an outside value set, and logs each
    // member it refuses with its key.
    // Each member's refusal is a line of its own within the cloud's budget: the refusals share one call
    // site, whose limit per line would leave out all but the first few of one answer.
    const auto [source, lane] = xlogLimitCurrent();
    XlogLimitScope member(source, lane + 1 + refused);
    if (confSetStringUnsafe(key, it.value().toString().toStdString(), refused < kLoggedRefusals) == 0)
      applied.push_back(key);
    else
      ++refused;
  }
  if (refused > kLoggedRefusals)
    XLOG_W("%s: %zu more members of the configuration update refused, not logged one by one", __func__,
           refused - kLoggedRefusals);
  if (applied.size() != static_cast<size_t>(members.size()) - refused) return;
  // Only the keys of this update: settings a user is still editing stay pending.
  if (int rc = confCommitKeys(applied); rc != 0) XLOG_E("%s: configuration update not committed: err %d", __func__, rc);
}

void plrOnDefaultDeviceProfile(int error, const std::string& body) {
  static constexpr const char* kFunction = "main::<lambda_4>::operator ()";
  // No cloud at all is normal on an offline machine, and a cloud with no code for this installation
  // answers with nothing: those starts log their lines at W.
  const int level = error != 0 || plrCloudAnswerIsEmpty(body) ? XLOG_W : XLOG_E;
  if (error != 0) XLOG_W("Error in receiving caCode");
  const QJsonObject root = plrCloudReplyObject(error != 0 ? std::string() : body);
  const QJsonValue success = root.value(QStringLiteral("success"));
  if (!plrCheckJsonValue(kFunction, __LINE__, "success", success, QJsonValue::Bool, level)) {
    XLOG_AT(kLogTag, level, "Error while parsing cldGetCaCode result");
    return;
  }
  if (!success.toBool()) XLOG_E("Error in receiving caCode");
  const QJsonValue code = root.value(QStringLiteral("p_code"));
  if (!plrCheckJsonValue(kFunction, __LINE__, "p_code", code, QJsonValue::String)) {
    XLOG_E("Error while parsing cldGetCaCode result");
    return;
  }
  const QString text = code.toString();
  XLOGF_I("Default device profile code:{}", xlogEscape(text.toStdString()));
  PlrContext* ctx = plrCtx();
  // Read by the device settings page on the main thread.
  std::lock_guard<std::recursive_mutex> lock(ctx->stateMutex);
  ctx->defaultDeviceProfile = text;
}
