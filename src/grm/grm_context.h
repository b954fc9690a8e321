// The module's context, shared by the files of the module only.
#pragma once

#include <QJsonDocument>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "grm/grm.h"

struct GrmContext {
  // Guards every field below: the installed data set is swapped under it and look-ups copy it under it.
  std::recursive_mutex mutex;
  std::shared_ptr<GrmData> currentData;
  std::string instanceName;
  std::filesystem::path engineDir;
  std::filesystem::path metadataPath;
  uint32_t filesReceived = 0;
  bool fetchFailed = false;
  std::unique_ptr<QJsonDocument> translationsDocument;
  std::unique_ptr<QJsonDocument> requirementsDocument;
  // Packages whose running-count operand has been evaluated; only grows.
  std::unordered_set<std::string> launchCountedPackages;
};

GrmContext& grmCtx();
// The instance name, copied under the mutex.
std::string grmInstanceName();
// The "Engine" folder of the data directory (read once the first time it is needed).
std::filesystem::path grmEngineDir();

// Reads a stored rule file whole into a document: null with `error` set to "open" (cannot be opened),
// "size" (larger than kGrmMaxFileBytes) or "json" (not JSON).
inline constexpr int64_t kGrmMaxFileBytes = 8 << 20;
std::unique_ptr<QJsonDocument> grmReadDocument(const std::filesystem::path& path, std::string* error);

class QJsonValue;
// Reads a required member of the given Qt JSON type into *out. A missing or null member logs
// "<function>: <line>: json value <key>: Not defined", another type "... Invalid type <n> expected
// <name>"; both at E and false.
bool grmJsonMember(const char* function, int line, const QJsonObject& object, const char* key, int type,
                   QJsonValue* out);
#define GRM_JSON_MEMBER(object, key, type, out) grmJsonMember(__func__, __LINE__, object, key, type, out)

// Whether a three-way comparison's result (<0, 0, >0) stands in the ordering operator's relation;
// false for the other operators.
bool grmOrdered(int cmp, GrmOperator op);
