// What leaves the program from the settings pages: help articles and other cloud pages in the browser,
// mail links, and the product's sibling programs started from the install directory.
#include <QDesktopServices>
#include <QRegularExpression>
#include <QUrl>

#include <charconv>
#include <utility>
#include <vector>

#include "cld/cld.h"
#include "conf/conf.h"
#include "ui/ui_backend.h"
#include "utl/utl.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UI;

namespace {

// Appends "&key=value" items, every value percent-encoded on its own, so that text from the
// configuration or a page ("a&b", "x+y") stays inside its own value.
void uiAppendQueryItems(std::string& url, const std::vector<std::pair<const char*, std::string>>& items) {
  for (const auto& [key, value] : items) {
    url += '&';
    url += key;
    url += '=';
    url += utlUrlEncode(value);
  }
}

// The URL as the log may show it: the account id is never written out.
std::string uiMaskedUrl(const QUrl& url) {
  static const QRegularExpression kAccount(QStringLiteral("(larkvale_account_id=)[^&#]*"));
  return url.toString(QUrl::FullyEncoded).replace(kAccount, QStringLiteral("\\1***")).toStdString();
}

// Opens a page of the product's cloud site. The base URL comes from the configuration, which the cloud
// itself can update: only a web address is handed to the desktop, never a file or another scheme.
void uiOpenCloudPage(const char* caller, const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::TolerantMode);
  const QString scheme = url.scheme();
  if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
      url.host().isEmpty()) {
    XLOGF_E("{}: not opened, the cloud address is not an http or https URL: {}", caller, uiMaskedUrl(url));
    return;
  }
  XLOGF_I("{}: opening {}", caller, uiMaskedUrl(url));
  QDesktopServices::openUrl(url);
}

// The raw-input article for a Windows version text ("major.minor.build") and the "CurrentVersion" text
// that old systems, which keep no major version number, are told by.
std::string uiRawModeArticle(const std::string& version, const std::string& currentVersion) {
  std::vector<std::string> tokens;
  for (std::string& token : xstrSplit(version, "."))
    if (!token.empty()) tokens.push_back(std::move(token));
  if (!tokens.empty() && tokens[0] == "0") {
    if (currentVersion == "6.1") return "RawMode_help_Win7";
    if (currentVersion == "6.2" || currentVersion == "6.3") return "RawMode_help_Win8";
    return "RawMode_help";
  }
  if (tokens.size() == 3 && tokens[0] == "10" && tokens[1] == "0") {
    unsigned long build = 0;
    const std::string& text = tokens[2];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), build);
    if (ec == std::errc() && end == text.data() + text.size() && build >= 22000) return "RawMode_help_Win11";
  }
  return "RawMode_help";
}

// Starts one of the product's programs from the install directory without waiting for it; 0 or the
// start's error code.
int uiStartSibling(const char* program, std::vector<std::string> args, bool elevated) {
  args.insert(args.begin(), (utlInstallDir() / program).string());
  return elevated ? xprocCreateElevated(nullptr, args) : xprocCreate(nullptr, args);
}

// One address, local@domain, with nothing that would add recipients, headers or another target to the
// mail link.
bool uiIsSingleMailAddress(const QString& text) {
  static const QRegularExpression kAddress(QStringLiteral("^[^\\s@?&/:,;#<>\"\\\\%]+@[^\\s@?&/:,;#<>\"\\\\%]+$"));
  return kAddress.match(text).hasMatch();
}

}  // namespace

void UiBackend::openHelpArticle(const QString& article) {
  std::string url = cldGetClientQueryString(::confGetString("lkv.larkvale_cloud_url") + "/rv3/help_articles", true);
  const std::string account = ::confGetString("lkv.larkvale_account_id");
  uiAppendQueryItems(
      url, {{"article", article.toStdString()},
            {"larkvale_account_id",
             utlBase64Encode(reinterpret_cast<const unsigned char*>(account.data()), unsigned(account.size()))},
            {"country", ::confGetString("lkv.country")},
            {"machine_id", ::confGetString("lkv.machine_id")},
            {"version_machine_id", ::confGetString("lkv.version_machine_id")},
            {"campaign_hash", ::confGetString("lkv.campaign_hash")},
            {"install_id", ::confGetString("lkv.install_id")},
            {"vmname", ::confGetCurrentInstance()}});
  uiOpenCloudPage(__func__, url);
}

void UiBackend::openUrl(const QString& urlKey) {
  uiOpenCloudPage(__func__, cldGetClientQueryString(
                                ::confGetString("lkv.larkvale_cloud_url") + "/rv3/" + urlKey.toStdString(), false));
}

void UiBackend::openRawModeHelp() {
  openHelpArticle(QString::fromStdString(uiRawModeArticle(utlGetWindowsVersion(), utlGetWindowsCurrentVersion())));
}

void UiBackend::openEmail(const QString& emailId) {
  if (!uiIsSingleMailAddress(emailId)) {
    XLOGF_E("{}: not opened, not one mail address: {}", __func__, emailId.toStdString());
    return;
  }
  QUrl url;
  url.setScheme(QStringLiteral("mailto"));
  url.setPath(emailId, QUrl::DecodedMode);
  QDesktopServices::openUrl(url);
}

void UiBackend::launchDiskCleanup(const QString& instance, const QString& launchedFromMim) {
  if (int rc = uiStartSibling("KV-DiskCompaction.exe",
                              {"--instance", instance.toStdString(), "--launch", launchedFromMim.toStdString()}, true))
    XLOG_E("%s: Failed to launch DiskCompactionTool: err %d", "launchDiskCleanup", rc);
}

void UiBackend::runForceGpu(const QString& enable) {
  if (int rc = uiStartSibling("KV-ForceGPU.exe", {enable.toStdString(), utlInstallDir().string()}, false))
    XLOG_E("Failed to run ForceGPU: err %d", rc);
}

void UiBackend::runLogCollector(const QString& args) {
  if (int rc = uiStartSibling("KV-LogCollector.exe", {args.toStdString()}, false))
    XLOG_E("Failed to launch LogCollector: %d", rc);
}
