// Import and export of macros: the name checks they share with the manager, the import lists, the
// listing worker (which reads only the chosen files and a copy of the macro list taken before it
// starts), the import of the chosen rows and the export as single files.
#include "mns/mns_import.h"

#include <unistd.h>

#include <QFileInfo>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <thread>

#include "mns/mns_backend.h"
#include "mns/mns_metadata_file.h"
#include "mns/mns_context.h"
#include "mns/mns_view_model.h"
#include "utl/utl_qfile.h"
#include "utl/utl_take_file.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

// ---- Name checks

namespace {

constexpr int kNameFree = kMnsNameOk, kNameEmpty = kMnsNameEmpty, kNameTaken = kMnsNameMacroExists,
              kNameBadCharacter = kMnsNameBadMacroChar, kNameReserved = kMnsNameReserved,
              kNameFolderTaken = kMnsNameFolderExists, kNameBadFolderCharacter = kMnsNameBadFolderChar;

bool mnsHasForbiddenCharacter(const QString& name) {
  return name.toStdString().find_first_of("<>\\/|?*:\"") != std::string::npos;
}

bool mnsSameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

}  // namespace

std::vector<MnsNamedRow> mnsNamedRows(const MnsMacroViewModel& model) {
  std::vector<MnsNamedRow> rows;
  rows.reserve(model.rows().size());
  for (const std::shared_ptr<MnsMacroInfo>& row : model.rows()) rows.push_back({row->name, row->isFolder});
  return rows;
}

int mnsCheckMacroName(const QString& name, int index, const std::vector<MnsNamedRow>& rows) {
  if (name.isEmpty()) return kNameEmpty;
  if (mnsIsReservedMacroName(name)) return kNameReserved;
  if (mnsHasForbiddenCharacter(name) || !mnsIsMacroFileName(name.toStdString())) {
    const bool folderRow = index >= 0 && index < static_cast<int>(rows.size()) && rows[static_cast<size_t>(index)].isFolder;
    return folderRow ? kNameBadFolderCharacter : kNameBadCharacter;
  }
  for (size_t row = 0; row < rows.size(); ++row) {
    if (static_cast<int>(row) == index || !mnsSameName(rows[row].name, name)) continue;
    return rows[row].isFolder ? kNameFolderTaken : kNameTaken;
  }
  return kNameFree;
}

// ---- Import lists

MnsImportMacroViewModel::~MnsImportMacroViewModel() = default;

int MnsImportMacroViewModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant MnsImportMacroViewModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const MnsImportMacroItem& row = *rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case kName: return row.name;
    case kFilePath: return row.filePath;
    case kIsChecked: return row.isChecked;
    case kIsRename: return row.isRename;
    case kNewName: return row.newName;
    default: return {};
  }
}

bool MnsImportMacroViewModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) {
    XLOGF_W("{}: no import row {}", "MnsImportMacroViewModel::setData", index.row());
    return false;
  }
  MnsImportMacroItem& row = *rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case kName: row.name = value.toString(); break;
    case kFilePath: row.filePath = value.toString(); break;
    case kIsChecked: row.isChecked = value.toBool(); break;
    case kIsRename: row.isRename = value.toBool(); break;
    case kNewName: row.newName = value.toString(); break;
    default: break;
  }
  emit dataChanged(index, index, {role});
  return true;
}

QHash<int, QByteArray> MnsImportMacroViewModel::roleNames() const {
  return {{kName, "name"}, {kFilePath, "filePath"}, {kIsChecked, "isChecked"}, {kIsRename, "isRename"}, {kNewName, "newName"}};
}

void MnsImportMacroViewModel::setRows(std::vector<MnsImportMacroItem> rows) {
  beginResetModel();
  rows_.clear();
  for (MnsImportMacroItem& row : rows) rows_.push_back(std::make_unique<MnsImportMacroItem>(std::move(row)));
  endResetModel();
}

void MnsImportMacroViewModel::clear() { setRows({}); }

// ---- Listing the chosen files

MnsImportSnapshot mnsTakeImportSnapshot() {
  MnsContext& ctx = mnsCtx();
  MnsImportSnapshot snapshot;
  snapshot.nextMacroId = ctx.nextMacroId.load();
  if (!ctx.macroViewModel) return snapshot;
  snapshot.rows = mnsNamedRows(*ctx.macroViewModel);
  for (const std::shared_ptr<MnsMacroInfo>& row : ctx.macroViewModel->rows()) snapshot.shortcuts.insert(row->shortcut);
  return snapshot;
}

MnsImportListing mnsListImportFiles(const QList<QUrl>& files, const MnsImportSnapshot& snapshot) {
  MnsImportListing listing;
  listing.nextMacroId = snapshot.nextMacroId;
  QSet<QString> taken;
  for (const MnsNamedRow& row : snapshot.rows) taken.insert(row.name.toCaseFolded());
  // The names this batch would create: two files whose names differ only in case clash as a file and
  // a row of the list do, and the user resolves it.
  QSet<QString> batch;
  for (const QUrl& url : files) {
    MnsImportMacroItem item;
    item.filePath = url.toLocalFile();
    item.name = QFileInfo(item.filePath).completeBaseName();
    if (!mnsConvertAllMacroFileVersions(item.filePath.toStdString(), snapshot.shortcuts)) {
      listing.invalid.push_back(std::move(item));
      continue;
    }
    int code = mnsCheckMacroName(item.name, -1, snapshot.rows);
    if (code == kNameFree && batch.contains(item.name.toCaseFolded())) code = kNameTaken;
    if (code == kNameFree) {
      batch.insert(item.name.toCaseFolded());
      listing.valid.push_back(std::move(item));
      continue;
    }
    // Every other file is offered under a free name the user can change: a name no macro can have
    // (a folder's, a reserved one, a character a file name cannot hold) has nothing to replace.
    QSet<QString> avoided = taken + batch;
    std::string proposal = mnsUniqueNameAmong(item.name.toStdString(), avoided, listing.nextMacroId);
    if (mnsCheckMacroName(QString::fromStdString(proposal), -1, snapshot.rows) != kNameFree)
      proposal = mnsUniqueNameAmong("Macro", avoided, listing.nextMacroId);
    item.newName = QString::fromStdString(proposal);
    item.isRename = code != kNameTaken;
    if (item.isRename)
      XLOGF_I("{}: {} is offered as \"{}\": its name gives {}", __func__, xlogEscape(item.filePath.toStdString()),
              xlogEscape(proposal), code);
    batch.insert(item.newName.toCaseFolded());
    listing.rename.push_back(std::move(item));
  }
  return listing;
}

void mnsStartImportListing(const QList<QUrl>& files, std::function<void(MnsImportListing)> done) {
  std::thread([files, snapshot = mnsTakeImportSnapshot(), done = std::move(done)]() mutable { xthrSetName("mns-import");
    MnsImportListing listing = mnsListImportFiles(files, snapshot);
    mnsPostToMain([listing = std::move(listing), done = std::move(done)]() mutable {
      // The numbers the proposals took are used up, whatever the user then chooses.
      std::atomic<int32_t>& next = mnsCtx().nextMacroId;
      int32_t current = next.load();
      while (current < listing.nextMacroId && !next.compare_exchange_weak(current, listing.nextMacroId)) {
      }
      done(std::move(listing));
    });
  }).detach();
}

// ---- Choosing and importing

namespace {

// The names the checked rows would create, trimmed.
QStringList mnsImportNames(const MnsImportModels& models) {
  QStringList names;
  if (models.rename)
    for (const auto& row : models.rename->rows())
      if (row->isChecked) names.append((row->isRename ? row->newName : row->name).trimmed());
  if (models.valid)
    for (const auto& row : models.valid->rows())
      if (row->isChecked) names.append(row->name.trimmed());
  return names;
}

}  // namespace

int mnsValidateImportMacroName(const QString& macroName, const MnsImportModels& models) {
  const QString name = macroName.trimmed();
  if (name.isEmpty()) return kNameEmpty;
  if (mnsHasForbiddenCharacter(name)) return kNameBadCharacter;
  if (mnsIsReservedMacroName(name)) return kNameReserved;
  if (!mnsIsMacroFileName(name.toStdString())) return kNameBadCharacter;
  int count = 0;
  for (const QString& other : mnsImportNames(models))
    if (mnsSameName(other, name) && ++count > 1) return kNameTaken;
  if (const std::shared_ptr<MnsMacroViewModel> model = mnsCtx().macroViewModel)
    for (const std::shared_ptr<MnsMacroInfo>& row : model->rows())
      if (mnsSameName(row->name, name) && ++count > 1) return row->isFolder ? kNameFolderTaken : kNameTaken;
  return kNameFree;
}

int mnsSelectedImportMacroCount(const MnsImportModels& models) {
  int count = 0;
  for (const MnsImportMacroViewModel* model : {models.rename, models.valid})
    if (model) count += static_cast<int>(std::count_if(model->rows().begin(), model->rows().end(),
                                                       [](const auto& row) { return row->isChecked; }));
  return count;
}

int mnsConvertAndAddMacro(const QString& filePath, const QString& macroName, bool isNewMacro) {
  MnsContext& ctx = mnsCtx();
  if (!ctx.macroViewModel) ctx.macroViewModel = std::make_shared<MnsMacroViewModel>();
  MnsMacroViewModel& model = *ctx.macroViewModel;
  const QString name = macroName.trimmed();
  const std::string nameUtf8 = name.toStdString();
  const int existing = model.rowOfMacro(nameUtf8);
  const bool replace = !isNewMacro && existing < model.rowCount();
  if (!isNewMacro && !replace)
    XLOGF_W("{}: no macro \"{}\" to replace any more, imported as a new one", __func__, xlogEscape(nameUtf8));
  // The row being replaced is no clash; any other row is.
  const int code = mnsCheckMacroName(name, replace ? existing : -1, mnsNamedRows(model));
  if (code != kNameFree) {
    XLOGF_W("{}: \"{}\" cannot be imported under that name ({})", __func__, xlogEscape(nameUtf8), code);
    return code;
  }
  QSet<QString> shortcuts;
  for (const std::shared_ptr<MnsMacroInfo>& row : model.rows()) shortcuts.insert(row->shortcut);
  std::unique_ptr<MnsMacro> macro = mnsConvertAllMacroFileVersions(filePath.toStdString(), shortcuts);
  if (!macro) return -1;
  // A player's combination is refused as the shortcut field refuses it: the player's shortcut would
  // take the key before the macro's.
  if (mnsIsPlayerCombination(macro->info.shortcut)) {
    XLOGF_W("{}: \"{}\" keeps no shortcut: it is one of the player's", __func__, xlogEscape(nameUtf8));
    macro->info.shortcut.clear();
  }
  macro->info.isNew = true;
  macro->info.name = name;
  if (replace) {
    const QString oldName = model.rows()[static_cast<size_t>(existing)]->name;
    if (!mnsSaveMacroToFile(*macro, nameUtf8)) return -1;
    model.takeMacro(oldName.toStdString());
    // The old file of a name that differed only in case would stay behind as a second file.
    if (oldName != name)
      if (const std::string oldPath = mnsMacroFilePath(oldName.toStdString()); !oldPath.empty())
        QFile::remove(QString::fromStdString(xfileSysPath(oldPath)));
  } else {
    std::string claimed;
    const int rc = mnsClaimMacroName(nameUtf8, false, false, macro.get(), &claimed);
    if (rc != 0) {
      XLOGF_E("{}: \"{}\" cannot be stored (err {})", __func__, xlogEscape(nameUtf8), rc);
      return rc == kNameTaken || rc == kNameBadCharacter ? rc : -1;
    }
  }
  MnsMacroInfo& info = macro->info;
  info.id = -1;
  info.isFolder = false;
  info.parentFolder = -1;
  info.nestingLevel = 0;
  return model.insertMacro(std::make_shared<MnsMacroInfo>(std::move(info)), -1) ? 0 : -1;
}

int mnsImportMacros(const MnsImportModels& models) {
  // Rows of the lists are copied first: the import changes the macro list, never these lists, but the
  // calls below must not depend on that.
  std::vector<std::tuple<QString, QString, bool>> chosen;
  if (models.rename)
    for (const auto& row : models.rename->rows())
      if (row->isChecked) chosen.emplace_back(row->filePath, row->isRename ? row->newName : row->name, row->isRename);
  if (models.valid)
    for (const auto& row : models.valid->rows())
      if (row->isChecked) chosen.emplace_back(row->filePath, row->name, true);
  int count = 0;
  // Each file not taken, with why: the user is told every one.
  QStringList notTaken;
  for (const auto& [filePath, name, isNew] : chosen) {
    const int rc = mnsConvertAndAddMacro(filePath, name, isNew);
    if (rc == 0) {
      ++count;
      continue;
    }
    const QString why = rc == kNameTaken || rc == kNameFolderTaken
                            ? QCoreApplication::translate("mns", "the name \"%1\" is taken").arg(name.trimmed())
                        : rc > 0 ? QCoreApplication::translate("mns", "the name \"%1\" cannot be used").arg(name.trimmed())
                                 : QCoreApplication::translate("mns", "it could not be read or saved");
    notTaken << QStringLiteral("%1 (%2)").arg(QFileInfo(filePath).fileName(), why);
  }
  // Written at once: the import is reported only once the list names the macros. A list that cannot
  // be written has told the user and is retried; the macros' files wait for it under their names.
  mnsSaveMacroMetaDataNow();
  if (!notTaken.isEmpty()) {
    XLOGF_W("{}: {} of {} macros imported; not imported: {}", __func__, count, chosen.size(),
            notTaken.join(", ").toStdString());
    mnsCallQml("fShowMacroErrorToast",
               {QCoreApplication::translate("mns", "Macros imported: %1. Not imported: %2.")
                    .arg(count)
                    .arg(notTaken.join(", "))});
  } else if (mnsIsMetaDataWriteFailing())
    XLOGF_W("{}: {} macros imported, the list naming them is not written yet", __func__, count);
  else
    mnsCallQml("fShowMacroImportSuccessToast", {count == 1 ? 11 : 7, count});
  return count;
}

// ---- Export

int mnsConvertMacroToSingleFile(const std::string& name, const std::string& path, std::string* written) {
  // A merged macro is written flattened: a single file stands alone.
  const std::unique_ptr<MnsMacro> macro = mnsBuildUnifiedMacro(QString::fromStdString(name));
  if (!macro) return -1;
  QJsonObject object = macro->info.toJson();
  object.remove(QStringLiteral("Name"));
  object.insert(QStringLiteral("MergeConfigurations"), QJsonArray());
  QJsonArray events;
  for (const std::unique_ptr<MnsInputEvent>& event : macro->events) events.append(event->toJson());
  object.insert(QStringLiteral("Events"), events);
  object.insert(QStringLiteral("MacroSchemaVersion"), 3);
  // Pretty for the user to read when that fits what an import reads back, else compact.
  const QByteArray bytes = utlJsonBytesWithin(QJsonDocument(object), kMnsMaxImportFileBytes);
  // A file of the user's (or a link) under the name stays: the export takes the next free name.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string target = utlFreeNameCandidate(path, attempt);
    const int rc = xfileSaveNew(target, bytes.constData(), static_cast<size_t>(bytes.size()), kMnsMaxImportFileBytes);
    if (rc == XERR_EXIST) continue;
    if (rc != 0) return -1;
    if (written) *written = target;
    return 0;
  }
  XLOGF_E("{}: no free name for {}", __func__, xlogEscape(path));
  return -1;
}

void mnsExportMacros(const QUrl& dest, const QStringList& names) {
  const QString folder = dest.toLocalFile();
  bool failed = false;
  for (const QString& name : names) {
    const std::string nameUtf8 = name.toStdString();
    // One plain file name of the chosen folder, as in the macro folder.
    const std::string source = mnsMacroFilePath(nameUtf8);
    const std::string destination = (folder + QLatin1Char('/') + name + QLatin1String(".json")).toStdString();
    std::string written;
    const int rc = folder.isEmpty() || source.empty() ? -1 : mnsConvertMacroToSingleFile(nameUtf8, destination, &written);
    if (rc != 0) {
      XLOG_E("Failed to copy macro file %s to %s. Err = %d", xlogEscape(source).c_str(), xlogEscape(destination).c_str(), rc);
      failed = true;
      continue;
    }
    if (written != destination)
      XLOGF_I("{}: {} is taken; exported as {}", __func__, xlogEscape(destination), xlogEscape(written));
    mnsCallQml("fShowMacroMessageToast", {8});
  }
  // The user chose the folder: a file that could not be written there is theirs to know of.
  if (failed) mnsCallQml("fShowMacroMessageToast", {16});  // "Macros could not be exported to the chosen folder"
}
