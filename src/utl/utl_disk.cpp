#include "utl/utl_disk.h"

#include <filesystem>
#include <initializer_list>

#include <QDomDocument>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "utl/utl_dirs.h"
#include "utl/utl_proc.h"
#include "utl/utl_traits.h"
#include "utl/utl_qfile.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_UTL;

namespace fs = std::filesystem;

namespace {

// A conversion of a large disk is slow but must not hang the worker for ever.
constexpr int kToolTimeoutMs = 1800000;
// The converted disk needs the source's size plus the tool's overhead.
constexpr double kSpaceFactor = 1.1;

UtlDiskStepHook g_hook = nullptr;

void reached(int step) {
  if (g_hook) g_hook(step);
}

QString qpath(const fs::path& p) { return QString::fromStdString(p.string()); }

bool fileExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

void removeFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

fs::path firstExisting(const fs::path& folder, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (fileExists(folder / name)) return folder / name;
  return {};
}

// Throws the standard file-system error when the volume or the file cannot be queried.
bool enoughSpaceFor(const fs::path& source) {
  const uintmax_t available = fs::space(utlDataDir()).available;
  const uintmax_t size = fs::file_size(source);
  return static_cast<double>(size) * kSpaceFactor <= static_cast<double>(available);
}

// True only when the tool started, ended by itself within the limit and reported success.
bool runTool(const QStringList& args) {
  utlInstallDir();  // makes "X.exe" resolve in the install directory
  QProcess process;
  process.start(QString::fromStdString(xprocResolveProgram("LkvrVMMgr.exe")), args, QIODevice::ReadWrite);
  if (!process.waitForStarted()) return false;
  if (!process.waitForFinished(kToolTimeoutMs)) {
    process.kill();
    process.waitForFinished();
    return false;
  }
  return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool readXml(const fs::path& path, QDomDocument* doc) {
  // Read-only: a missing machine file must not be created empty by the attempt.
  QFile file(qpath(path));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  return doc->setContent(&file);
}

bool saveXml(const fs::path& path, const QDomDocument& doc) {
  return utlSaveFile(path.string(), doc.toByteArray(1), UINT64_MAX) == 0;
}

struct DiskEntries {
  int changed = 0;           // entries that named "Data.vdi" or "Data.vhd"
  bool namesVhdx = false;    // an entry already names "Data.vhdx"
  QString uuid;              // of the last changed entry, without its braces
};

// Points every "HardDisk" entry of the old data disk at "Data.vhdx".
DiskEntries rewriteDiskEntries(QDomDocument& doc) {
  DiskEntries result;
  const QDomNodeList disks = doc.elementsByTagName("HardDisk");
  for (int k = 0; k < disks.count(); ++k) {
    QDomElement disk = disks.at(k).toElement();
    const QString location = disk.attribute("location");
    if (location == "Data.vhdx") result.namesVhdx = true;
    if (location != "Data.vdi" && location != "Data.vhd") continue;
    disk.setAttribute("location", "Data.vhdx");
    disk.setAttribute("format", "VHDX");
    const QString uuid = disk.attribute("uuid");
    result.uuid = uuid.size() >= 2 ? uuid.mid(1, uuid.size() - 2) : QString();
    ++result.changed;
  }
  return result;
}

// Converts one disk and rewrites the document that names it, in the order that keeps the document
// naming an existing disk throughout: convert, set the identity (when given), save the document,
// and only then delete the source. False when a step failed; the source then stays in use.
bool convertDisk(const fs::path& source, const fs::path& target, const QString& uuid, const fs::path& xmlPath,
                 const QDomDocument& doc, int convertedStep, int savedStep, int deletedStep) {
  // The document still names the source here, so a target present now is the leftover of a run that
  // was interrupted; the tool never overwrites a disk.
  removeFile(target);
  if (!enoughSpaceFor(source)) return false;
  const QStringList convert = {"clonemedium", qpath(source), qpath(target), "--format", "VHDX"};
  if (!runTool(convert) || !fileExists(target)) {
    removeFile(target);
    return false;
  }
  reached(convertedStep);
  if (!uuid.isEmpty()) {
    if (!runTool({"internalcommands", "sethduuid", qpath(target), uuid})) {
      removeFile(target);
      return false;
    }
    reached(UTL_DISK_STEP_ID_SET);
    // The engine's service may have opened the new disk while the tool ran.
    utlKillLkvrSvc();
  }
  if (!saveXml(xmlPath, doc)) {
    removeFile(target);
    return false;
  }
  reached(savedStep);
  removeFile(source);
  reached(deletedStep);
  return true;
}

void convertKeptDisk(const fs::path& folder) {
  const fs::path source = firstExisting(folder, {"Data_orig.vdi", "Data_orig.vhd"});
  if (source.empty()) return;
  const fs::path target = folder / "Data_orig.vhdx";
  const fs::path templatePath = folder / "Android.lkvr.in";
  QDomDocument doc;
  if (!readXml(templatePath, &doc)) return;
  const DiskEntries entries = rewriteDiskEntries(doc);
  if (entries.changed == 0 && entries.namesVhdx && fileExists(target)) {
    // An earlier run saved the template but ended before deleting the kept source.
    removeFile(source);
    return;
  }
  convertDisk(source, target, QString(), templatePath, doc, UTL_DISK_STEP_KEPT_CONVERTED,
              UTL_DISK_STEP_TEMPLATE_SAVED, UTL_DISK_STEP_KEPT_DELETED);
}

}  // namespace

void utlSetDiskConversionHook(UtlDiskStepHook hook) { g_hook = hook; }

void utlConvertDataDiskToVhdx(const std::string& instanceName) {
  const fs::path folder = utlDataDir() / "Engine" / instanceName;
  const fs::path source = firstExisting(folder, {"Data.vdi", "Data.vhd"});
  if (source.empty()) return;
  if (utlKillLkvrSvc() != 0) return;
  const fs::path target = folder / "Data.vhdx";
  const fs::path machineFile = folder / (instanceName + ".lkvr");
  QDomDocument doc;
  if (!readXml(machineFile, &doc)) return;
  const DiskEntries entries = rewriteDiskEntries(doc);
  if (entries.changed == 0 && entries.namesVhdx && fileExists(target)) {
    // An earlier run saved the machine file but ended before deleting the old disk: finish it.
    removeFile(source);
  } else {
    if (entries.uuid.isEmpty()) return;
    if (fileExists(source) && !convertDisk(source, target, entries.uuid, machineFile, doc, UTL_DISK_STEP_CONVERTED,
                                       UTL_DISK_STEP_MACHINE_FILE_SAVED, UTL_DISK_STEP_SOURCE_DELETED))
      return;
  }
  if (instanceName != UtlAndroidImageTraits::get(instanceName).imageName) return;
  convertKeptDisk(folder);
}
