// Importing and exporting macros: the single-file format the export writes, the reader of macro files
// of the previous generation, the import lists the import window shows, the listing of chosen files on
// a worker thread, the import itself and the export. Inside the module and its tests only.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mns/mns_macro.h"

class MnsMacroViewModel;

// ---- Reading macro files

// Largest macro file read for an import; a larger one is refused before it is parsed.
inline constexpr qint64 kMnsMaxImportFileBytes = 16 * 1024 * 1024;
// Old merged macros nest at most this deep.
inline constexpr int kMnsMaxRv4Depth = 32;
// An old merged macro flattens to at most this many events: about what the largest macro file holds
// (a file of more would not be read back), and read within a second or two even under the sanitizers.
inline constexpr int64_t kMnsMaxRv4Events = 100000;
// Its flattening takes at most this many steps: a step is one configuration read, one repetition of it
// or one name of a repetition walked. A few hundred bytes of names and loop counts would otherwise keep
// the reader busy for hours, even when they add no event.
inline constexpr int64_t kMnsMaxRv4Steps = 200000;

// The source recordings of an old merged macro by name.
using MnsRv4Sources = QHash<QString, QJsonObject>;

// The macro in a file of either format, named after the file (its complete base name), or null (with
// E lines) when the file cannot be read as a macro. `usedShortcuts` are the shortcut texts of the macro
// list: a single file's shortcut among them is dropped.
std::unique_ptr<MnsMacro> mnsConvertAllMacroFileVersions(const std::string& path, const QSet<QString>& usedShortcuts);
// A macro of the previous generation; a merged one comes back flattened into one list of events.
std::unique_ptr<MnsMacro> mnsLoadRv4Macro(const QJsonObject& root);
// Copies one old event into `out`, adapting an IME event's command words; false when it is refused.
bool mnsCheckRv4MacroEvents(const QJsonValue& value, QJsonObject& out);
// The walk through an old merged macro: the merged sources being flattened (a source that runs itself,
// directly or through others, fails) and the steps taken so far.
struct MnsRv4Walk {
  QStringList running;
  int64_t steps = 0;
};
// Appends the flattened events of an old merged macro.
bool mnsUnifyRv4MergeMacroEvents(const QJsonObject& merged, MnsMacro& target, int32_t& offset, MnsRv4Sources& sources,
                                 MnsRv4Walk& walk);
// Appends one old plain source's events re-timed by the speed and offset; the offset becomes the time of
// the target's last event.
bool mnsUnifyRv4SingleMacroEvents(const QJsonObject& source, MnsMacro& target, double acceleration, int32_t& offset);

// ---- Name checks

// One row of the macro list as the name checks see it.
struct MnsNamedRow {
  QString name;
  bool isFolder = false;
};
std::vector<MnsNamedRow> mnsNamedRows(const MnsMacroViewModel& model);
// The check of a new or renamed row's name (not trimmed): 0 free, 1 empty, 10 reserved, 4 (15 for a
// folder row) a character or form no file can take, 2 a macro of that name (ignoring case; the row
// `index` itself is skipped), 13 a folder of that name.
int mnsCheckMacroName(const QString& name, int index, const std::vector<MnsNamedRow>& rows);
// A free name from `base` among `taken` (folded names): the default base gives the next default macro
// name from `nextMacroId`, which moves on; another base "Base (k)" from 1.
std::string mnsUniqueNameAmong(const std::string& base, const QSet<QString>& taken, int32_t& nextMacroId);

// ---- Import lists

struct MnsImportMacroItem {
  QString name;      // the file's complete base name
  QString filePath;  // the file
  bool isChecked = true;
  bool isRename = false;
  QString newName;   // the proposed or typed name for a clashing file
};

class MnsImportMacroViewModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { kName = 0, kFilePath, kIsChecked, kIsRename, kNewName };

  ~MnsImportMacroViewModel() override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QHash<int, QByteArray> roleNames() const override;

  // Fills the model (main thread, before a window shows it) and empties it.
  void setRows(std::vector<MnsImportMacroItem> rows);
  void clear();
  const std::vector<std::unique_ptr<MnsImportMacroItem>>& rows() const { return rows_; }

 private:
  std::vector<std::unique_ptr<MnsImportMacroItem>> rows_;
};

// The three lists of one import.
struct MnsImportModels {
  MnsImportMacroViewModel* rename = nullptr;
  MnsImportMacroViewModel* valid = nullptr;
  MnsImportMacroViewModel* invalid = nullptr;
};

// What the listing worker reads of the macro list, copied on the main thread before it starts.
struct MnsImportSnapshot {
  std::vector<MnsNamedRow> rows;
  QSet<QString> shortcuts;
  int32_t nextMacroId = 1;
};
MnsImportSnapshot mnsTakeImportSnapshot();

// The chosen files sorted: free names, clashing names (each with a proposed free name) and files that
// cannot be read; files whose name cannot be used otherwise are left out. `nextMacroId` is the copy's
// counter after the proposals. Any thread; reads only the files and the snapshot.
struct MnsImportListing {
  std::vector<MnsImportMacroItem> rename, valid, invalid;
  int32_t nextMacroId = 1;
};
MnsImportListing mnsListImportFiles(const QList<QUrl>& files, const MnsImportSnapshot& snapshot);
// Lists the files on a worker thread from a snapshot taken now, then on the main thread advances the
// next macro id past the proposals and hands the listing to `done`.
void mnsStartImportListing(const QList<QUrl>& files, std::function<void(MnsImportListing)> done);

// The check of a name typed in the import window: trimmed; 1, 4, 10 as for a new macro; 2 or 13 when
// the name is also the name of another file the import would create or of a row of the list.
int mnsValidateImportMacroName(const QString& name, const MnsImportModels& models);
// Checked rows of the rename and valid lists.
int mnsSelectedImportMacroCount(const MnsImportModels& models);
// Imports one file as the macro `macroName` (trimmed): as a new macro, or in place of the macro of that
// name (which is taken out of the list; when the list no longer has it, as a new macro). 0 on success,
// the name check's code, 2 when another instance took the name meanwhile, -1 when the file cannot be
// read or written. The metadata is not saved here.
int mnsConvertAndAddMacro(const QString& filePath, const QString& macroName, bool isNewMacro);
// Imports the checked rows, queues one metadata save and shows the success toast; the number imported.
int mnsImportMacros(const MnsImportModels& models);

// ---- Export

// Writes each named macro as a single file into the folder; each written file raises toast 8.
void mnsExportMacros(const QUrl& dest, const QStringList& names);
// The macro (a merged one flattened) as a single new file at `path`, or at the first free name after it
// ("<stem>_<n>.json") when something holds that one: nothing in the folder is replaced. 0 when written
// (the path used in *written), -1 when the macro or the file failed.
int mnsConvertMacroToSingleFile(const std::string& name, const std::string& path, std::string* written = nullptr);
