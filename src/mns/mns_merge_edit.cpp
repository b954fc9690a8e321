// Editing merged macros: the list model the merge window edits, a new merged macro, stored steps and
// the read-back that drops unsaved edits.
#include <QDateTime>
#include <QQmlEngine>

#include "mns/mns_backend.h"
#include "mns/mns_context.h"
#include "mns/mns_import.h"
#include "mns/mns_merge_model.h"
#include "mns/mns_view_model.h"
#include "xpl/xpl.h"

// Connects the merge window's step list with the macro list held in the shared context. A model
// made from a macro's row shares that record's step objects but has its own vector, so edits to a
// step show in the record at once, while added, removed or moved rows reach it only through the
// update call. A reset swaps in the record read back from the metadata file, with fresh step
// objects.
static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {

// The list is created on first use, so callers here need no null check.
MnsMacroViewModel& mnsMacroList() {
  MnsContext& ctx = mnsCtx();
  if (!ctx.macroViewModel) ctx.macroViewModel = std::make_shared<MnsMacroViewModel>();
  return *ctx.macroViewModel;
}

bool mnsIsMacroRow(const MnsMacroViewModel& model, int index, const char* function) {
  // The bounds test comes first because it guards the row access after it. Folders fail as well,
  // since only macros carry steps.
  if (index >= 0 && index < model.rowCount() && !model.rows()[static_cast<size_t>(index)]->isFolder) return true;
  XLOGF_W("{}: no macro at row {} among {}", function, index, model.rowCount());
  return false;
}

}  // namespace

MnsMergeConfigrationListModel* mnsGetMergeConfigrationListModel(int index) {
  const MnsMacroViewModel& model = mnsMacroList();
  if (!mnsIsMacroRow(model, index, __func__)) return nullptr;
  // The vector of shared pointers is copied, not the steps themselves.
  auto* list = new MnsMergeConfigrationListModel(model.rows()[static_cast<size_t>(index)]->mergeConfigurations);
  // The model has no parent, so the QML engine's garbage collector deletes it; C++ code must not.
  QQmlEngine::setObjectOwnership(list, QQmlEngine::JavaScriptOwnership);
  return list;
}

std::shared_ptr<MnsMacroInfo> mnsCreateMergeMacro(const QString& macroName, const MnsMergeConfigrationListModel& model,
                                                  const MnsMacroSettings& settings, int* code) {
  MnsMacroViewModel& list = mnsMacroList();
  const QString name = macroName.trimmed();
  int result = mnsCheckMacroName(name, -1, mnsNamedRows(list));
  auto macro = std::make_unique<MnsMacro>();
  MnsMacroInfo& info = macro->info;
  if (result == 0) {
    // A merged macro's file holds no events: it replays the macros it names.
    std::string claimed;
    const int rc = mnsClaimMacroName(name.toStdString(), false, false, macro.get(), &claimed);
    // Results 0, 2 and 4 pass through to the caller; any other becomes -1, so 3 would be reported
    // as -1.
    result = rc == 0 || rc == 2 || rc == 4 ? rc : -1;
  }
  if (code) *code = result;
  if (result != 0) {
    XLOGF_W("{}: \"{}\" cannot be created ({})", __func__, xlogEscape(name.toStdString()), result);
    return nullptr;
  }
  info.isNew = true;
  info.name = name;
  info.creationTime = QDateTime::currentDateTime();
  mnsApplyMacroSettings(info, settings);
  info.mergeConfigurations = model.mergeConfigrations();
  // The record enters the list without an id of its own and at the top level.
  info.id = -1;
  info.isFolder = false;
  info.parentFolder = -1;
  info.nestingLevel = 0;
  auto record = std::make_shared<MnsMacroInfo>(std::move(info));
  list.insertMacro(record, -1);
  mnsSaveToMacroMetaData(record);
  emit list.scrollToViewEnd();
  return record;
}

bool mnsUpdateMergeConfigrations(int index, const MnsMergeConfigrationListModel& model) {
  MnsMacroViewModel& list = mnsMacroList();
  if (!mnsIsMacroRow(list, index, __func__)) return false;
  const std::shared_ptr<MnsMacroInfo>& record = list.rows()[static_cast<size_t>(index)];
  record->mergeConfigurations = model.mergeConfigrations();
  // The steps must be assigned before this: the dependencies are dropped by name and then added
  // again from the record, which has to hold the new steps by then.
  list.removeDependent(record->name);
  list.addDependencies(record);
  list.refreshRow(record->name);
  mnsSaveToMacroMetaData(nullptr);
  return true;
}

bool mnsResetMergeConfigrations(const QString& macroName) {
  MnsMacroViewModel& list = mnsMacroList();
  int result = 0;
  std::vector<std::unique_ptr<MnsMacroInfo>> records = mnsLoadMacroMetadata(false, &result, std::nullopt);
  if (result != 0) {
    XLOGF_E("{}: Error in loading macro metadata from file, result: {}", "resetMergeConfigrations", result);
    return false;
  }
  auto fresh = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r->name == macroName; });
  // Both lookups come before the row is taken out, so a failure leaves the list as it was. A row
  // number at or past the row count means the name was not found.
  if (fresh == records.end() || list.rowOfMacro(macroName.toStdString()) >= list.rowCount()) {
    XLOGF_W("{}: no macro \"{}\" in the file and the list, nothing reset", "resetMergeConfigrations",
            xlogEscape(macroName.toStdString()));
    return false;
  }
  auto [taken, row] = list.takeMacro(macroName.toStdString());
  std::shared_ptr<MnsMacroInfo> record(std::move(*fresh));
  // The place in the tree and the view state come from the row in the list, which may have moved
  // or been folded since the last save; the steps and other settings come from the file. A model
  // handed out earlier still holds the old steps, so its edits no longer reach this record.
  record->isFolder = taken->isFolder;
  record->id = taken->id;
  record->parentFolder = taken->parentFolder;
  record->folderOpen = taken->folderOpen;
  record->nestingLevel = taken->nestingLevel;
  record->isVisible = taken->isVisible;
  record->anyChild = taken->anyChild;
  record->oddColor = taken->oddColor;
  list.insertMacro(record, row);
  return true;
}
