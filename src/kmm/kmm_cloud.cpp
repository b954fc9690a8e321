// Scheme files kept current from the cloud: a newer file of a package is fetched, judged on the cloud
// thread, written as the package's base file and merged with the user's own schemes on the GUI thread.
#include <QCoreApplication>
#include <QMetaObject>
#include <QQuickWindow>
#include <QVariant>
#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "appc/appc.h"
#include "cld/cld.h"
#include "kmm/kmm.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_internal.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_KMM;

namespace fs = std::filesystem;

namespace {

using KmmLock = std::lock_guard<std::recursive_mutex>;

// The scheme-file format this program reads, sent with every request.
constexpr int kKmmParserVersion = 17;
// A scheme file is never this large: larger data from the cloud is not parsed.
constexpr qsizetype kKmmMaxCloudBytes = 8 << 20;
// How much of unusable data the error line shows.
constexpr qsizetype kKmmLoggedDataBytes = 512;

std::mutex g_fetcherMutex;
KmmCfgFetcher g_fetcher;

bool kmmFileExists(const fs::path& file) {
  std::error_code ec;
  return !file.empty() && fs::exists(file, ec);
}

bool kmmSameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Records that a reply for the package was handled; the caller holds the kmm lock.
void kmmRecordCloudChecked(KmmContext& k, const std::string& package) {
  if (std::find(k.cloudCheckedPackages.begin(), k.cloudCheckedPackages.end(), package) == k.cloudCheckedPackages.end())
    k.cloudCheckedPackages.push_back(package);
}

// A reply whose file could not be saved is asked for again at the package's next display.
void kmmForgetCloudChecked(const std::string& package) {
  KmmContext& k = kmmCtx();
  KmmLock lock(k.lock);
  k.cloudCheckedPackages.erase(std::remove(k.cloudCheckedPackages.begin(), k.cloudCheckedPackages.end(), package),
                               k.cloudCheckedPackages.end());
}

// Whether the cloud's file is to replace the local data of the package; the caller holds the kmm lock.
bool kmmIsCloudCfgNewer(const KmmContext& k, const KmmCfg& cloudCfg, const std::string& package, bool baseExists) {
  if (!cloudCfg.isValid) return false;
  if (baseExists && cloudCfg.MetaData.CloudUpdateTimeUTC.isEmpty()) return false;
  const KmmCfg& local = k.currentCfg;
  if (local.isValid && local.package == package &&
      kmmCloudTimeSecs(local.MetaData.CloudUpdateTimeUTC) >= kmmCloudTimeSecs(cloudCfg.MetaData.CloudUpdateTimeUTC))
    return false;
  return true;
}

// Asks the player's window to tell of the update when the package came to the front a moment ago and
// the cloud's version is above the version of its data in front; the caller holds the kmm lock.
void kmmNoticeCloudUpdate(KmmContext& k, const KmmCfg& cloudCfg, const std::string& package, bool silent) {
  if (silent || !k.recentlyDisplayed || k.package != package || k.currentCfg.package != package) return;
  const QString& text = cloudCfg.MetaData.UpdateVersion;
  const int version = text.toInt();
  if (text.isEmpty() || version <= 1 || version <= k.currentCfg.MetaData.UpdateVersion.toInt()) return;
  XLOGF_I("{}: package {} controls updated to version {}, article \"{}\"", __func__, package, version,
          cloudCfg.MetaData.UpdateArticleKey.toStdString());
  QQuickWindow* window = k.playerWindow;
  if (!window) {
    XLOGF_W("{}: no player window", __func__);
    return;
  }
  // The window's function is called on its own thread; nothing here waits for it.
  QMetaObject::invokeMethod(
      window,
      [window, key = cloudCfg.MetaData.UpdateArticleKey] {
        if (!QMetaObject::invokeMethod(window, "fShowGameControlsUpdatedInfo", Q_ARG(QVariant, QVariant(key))))
          XLOG_W("kmmNoticeCloudUpdate: fShowGameControlsUpdatedInfo of the player's window not called");
      },
      Qt::QueuedConnection);
}

}  // namespace

// ---- Cloud data

namespace {

QByteArray kmmCloudText(const QByteArray& data) {
  const qsizetype end = data.indexOf('\0');
  return end < 0 ? data : data.left(end);
}

}  // namespace

KmmCfg kmmCfgFromCloudData(const std::string& package, const QByteArray& data) {
  const qsizetype size = data.size();
  if (size > kKmmMaxCloudBytes) throw std::length_error("data of " + std::to_string(size) + " bytes is larger than 8 MiB");
  const QByteArray text = kmmCloudText(data);
  return kmmCfgFromJson(package, boost::json::parse(boost::json::string_view(text.constData(), size_t(text.size()))));
}

std::string kmmCloudDataForLog(const QByteArray& data) {
  return kmmCloudText(data).left(kKmmLoggedDataBytes).toStdString() + " (" + std::to_string(data.size()) + " bytes)";
}

// ---- Requests

void kmmSetCfgFetcherForTest(KmmCfgFetcher fetcher) {
  std::lock_guard<std::mutex> lock(g_fetcherMutex);
  g_fetcher = std::move(fetcher);
}

void kmmRequestCfg(const std::string& package, int64_t lastUpdate, KmmCfgReply reply) {
  KmmCfgFetcher fetcher;
  {
    std::lock_guard<std::mutex> lock(g_fetcherMutex);
    fetcher = g_fetcher;
  }
  if (fetcher) return fetcher(kKmmParserVersion, package, lastUpdate, std::move(reply));
  cldGetPackageCfgAsync(kKmmParserVersion, package, lastUpdate,
                        [reply = std::move(reply)](int status, const std::string& body) {
                          reply(status, QByteArray::fromStdString(body));
                        });
}

void kmmFetchCfgForPackage(const std::string& package, bool silent, int64_t lastUpdate) {
  if (!appcIsValidPackageName(package)) {
    XLOGF_W("{}: package \"{}\" refused, not sent", __func__, package);
    return;
  }
  XLOGF_I("{}: package={} silent={} lastUpdate={}", __func__, package, silent, lastUpdate);
  kmmRequestCfg(package, lastUpdate, [package, silent](int status, const QByteArray& data) {
    kmmOnCloudCfgFetched(package, silent, status, data);
  });
}

// ---- The reply, on the cloud thread

void kmmOnCloudCfgFetched(const std::string& package, bool silent, int status, const QByteArray& data) {
  // A failed request: asked again at the package's next display.
  if (status != 0) return;
  KmmContext& k = kmmCtx();
  if (data.isEmpty()) {
    KmmLock lock(k.lock);
    kmmRecordCloudChecked(k, package);
    return;
  }
  KmmCfg cloudCfg;
  try {
    cloudCfg = kmmCfgFromCloudData(package, data);
  } catch (const std::exception& e) {
    XLOGF_E("{} : failed to parse cfg data fetched from cloud : package {}, data {}, error {}", "operator ()", package,
            kmmCloudDataForLog(data), e.what());
    KmmLock lock(k.lock);
    kmmRecordCloudChecked(k, package);
    return;
  }
  const fs::path base = kmmBaseFilePath(package);
  const bool baseExists = kmmFileExists(base);
  const bool userExists = kmmFileExists(kmmUserFilePath(package));
  {
    KmmLock lock(k.lock);
    kmmRecordCloudChecked(k, package);
    if (!kmmIsCloudCfgNewer(k, cloudCfg, package, baseExists)) return;
    kmmNoticeCloudUpdate(k, cloudCfg, package, silent);
  }
  if (userExists) {
    // The merge runs on the GUI thread with data of its own; nothing here waits for it.
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
      XLOGF_W("{}: no GUI thread, the cloud's file of {} is not merged", __func__, package);
      return;
    }
    QMetaObject::invokeMethod(
        app,
        [cfg = std::move(cloudCfg), package]() mutable { kmmMergeAndSetActiveCfg(std::move(cfg), package, false); },
        Qt::QueuedConnection);
    return;
  }
  // The received ParserVersion is kept: the file is the provider's.
  if (kmmCfgSaveInSchemeFolder(cloudCfg, base, false) != 0) {
    kmmForgetCloudChecked(package);
    return;
  }
  cloudCfg.package = package;
  kmmSetActiveCfg(cloudCfg, false);
}

// ---- The merge, on the GUI thread

int kmmMergeAndSetActiveCfg(KmmCfg newCfg, const std::string& package, bool replaceSameNamed) {
  KmmContext& k = kmmCtx();
  KmmLock lock(k.lock);
  KmmCfg userCfg = k.currentCfg.isValid && k.currentCfg.package == package ? kmmCfgCopy(k.currentCfg)
                                                                           : kmmCfgLoadOrDefault(package);
  newCfg.package = userCfg.package;
  userCfg.MetaData.CloudUpdateTimeUTC = newCfg.MetaData.CloudUpdateTimeUTC;
  KmmCfg providerCfg = newCfg;

  QString selectedName;
  std::map<std::string, QString> imageOwners;  // images key -> the built-in scheme that had them
  for (const KmmScheme& scheme : userCfg.ControlSchemes) {
    if (scheme.Selected) selectedName = scheme.Name;
    if (scheme.BuiltIn && !scheme.Images.empty()) imageOwners[kmmImagesToJson(scheme.Images)] = scheme.Name;
  }
  QStringList builtInNames;
  for (const KmmScheme& scheme : newCfg.ControlSchemes)
    if (scheme.BuiltIn) builtInNames.push_back(scheme.Name);
  for (const KmmScheme& scheme : userCfg.ControlSchemes)
    if (scheme.BuiltIn && !builtInNames.contains(scheme.Name, Qt::CaseInsensitive)) builtInNames.push_back(scheme.Name);

  // The user's built-in schemes go; so do their own schemes named like a built-in one, when asked.
  bool selectedRemoved = false;
  userCfg.ControlSchemes.remove_if([&](const KmmScheme& scheme) {
    const bool remove = scheme.BuiltIn || (replaceSameNamed && builtInNames.contains(scheme.Name, Qt::CaseInsensitive));
    if (remove && scheme.Selected) selectedRemoved = true;
    return remove;
  });

  // A user's copy of a built-in scheme follows that scheme's new images; its controls stay its own.
  for (KmmScheme& scheme : userCfg.ControlSchemes) {
    if (scheme.Images.empty()) continue;
    const auto owner = imageOwners.find(kmmImagesToJson(scheme.Images));
    if (owner == imageOwners.end()) continue;
    const auto source = std::find_if(newCfg.ControlSchemes.begin(), newCfg.ControlSchemes.end(),
                                     [&](const KmmScheme& s) { return kmmSameName(s.Name, owner->second); });
    if (source != newCfg.ControlSchemes.end()) scheme.Images = source->Images;
  }

  // The provider's schemes go in front, each inserted at the front (so in reverse order); the copy
  // computes the gamepad flag afresh.
  for (const KmmScheme& scheme : newCfg.ControlSchemes) {
    KmmScheme& inserted = userCfg.ControlSchemes.emplace_front(scheme);
    inserted.Selected = selectedRemoved && kmmSameName(inserted.Name, selectedName);
  }
  userCfg.activeSchemeIndex = -1;
  int32_t position = 0;
  for (const KmmScheme& scheme : userCfg.ControlSchemes) {
    if (scheme.Selected) {
      userCfg.activeSchemeIndex = position;
      break;
    }
    ++position;
  }
  if (userCfg.activeSchemeIndex == -1 && !userCfg.ControlSchemes.empty()) {
    userCfg.ControlSchemes.front().Selected = true;
    userCfg.activeSchemeIndex = 0;
  }

  const fs::path base = kmmBaseFilePath(package);
  if (const int result = kmmCfgSaveInSchemeFolder(providerCfg, base, false); result != 0) {
    XLOGF_E("{} error in saving cfg file {} : {}", __func__, base.string(), result);
    kmmForgetCloudChecked(package);
  }
  if (kmmFileExists(kmmUserFilePath(package))) return kmmSetActiveCfg(userCfg, true);
  return kmmSetActiveCfg(providerCfg, false);
}
