// The editable list of a merged macro's steps that the merge window shows: one row per step, each a
// group of macros run in order with its own loops, interval, delay and speed.
#pragma once

#include <QAbstractListModel>
#include <QStringList>

#include <memory>
#include <vector>

#include "mns/mns_macro.h"

class MnsMergeConfigrationListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int pCount READ pCount NOTIFY countChanged)

 public:
  enum Role { kMacrosToRun = 0, kLoopIterations, kLoopInterval, kDelayNextScript, kAcceleration };

  explicit MnsMergeConfigrationListModel(QObject* parent = nullptr);
  // Rows that share the given steps: edits through setData reach whatever record holds them.
  explicit MnsMergeConfigrationListModel(std::vector<std::shared_ptr<MnsMergeConfigration>> rows,
                                         QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QHash<int, QByteArray> roleNames() const override;

  int pCount() const { return static_cast<int>(rows_.size()); }

  Q_INVOKABLE void addMergeConfigration(const QString& macroName);
  Q_INVOKABLE void removeMergeConfigration(int index);
  Q_INVOKABLE void moveMergeConfigration(int srcIndex, int destIndex);
  // "Group": rows index - 1 and index become one step with the default settings.
  Q_INVOKABLE void bindMergeConfigrations(int index);
  // "Ungroup": each macro of the row becomes a step of its own with the default settings.
  Q_INVOKABLE void unbindMergeConfigrations(int index);

  void appendMergeConfigration(std::unique_ptr<MnsMergeConfigration> merge);
  void insertMergeConfigration(int row, std::unique_ptr<MnsMergeConfigration> merge);
  void setMergeConfigration(int row, std::unique_ptr<MnsMergeConfigration> merge);

  const std::vector<std::shared_ptr<MnsMergeConfigration>>& mergeConfigrations() const { return rows_; }

 signals:
  void countChanged(int count);

 private:
  // Whether `row` names a row (W line otherwise, for the slot `what`).
  bool isRow(int row, const char* what) const;
  void insertRow(int row, std::shared_ptr<MnsMergeConfigration> merge);
  void eraseRow(int row);

  std::vector<std::shared_ptr<MnsMergeConfigration>> rows_;
};

// A step with the given macros and the default settings (1 loop, no interval or delay, speed 1.0).
std::unique_ptr<MnsMergeConfigration> mnsNewMergeConfigration(const QStringList& macros);

struct MnsMacroInfo;
class MnsMacroSettings;

// ---- Editing merged macros (main thread)

// A new list model sharing the steps of row `index` (QML owns it), or null (W) for no such row.
MnsMergeConfigrationListModel* mnsGetMergeConfigrationListModel(int index);
// Creates a merged macro of the model's steps (shared) with the settings, as the last top-level row,
// its name trimmed, checked and claimed: the new record, or null with `code` the name check's result
// (2 also when another instance took the name meanwhile), or -1 when its file failed.
std::shared_ptr<MnsMacroInfo> mnsCreateMergeMacro(const QString& macroName, const MnsMergeConfigrationListModel& model,
                                                  const MnsMacroSettings& settings, int* code);
// Row `index` takes the model's steps (shared); the metadata save is queued. False (W) for no such row
// or a folder.
bool mnsUpdateMergeConfigrations(int index, const MnsMergeConfigrationListModel& model);
// Reads the named macro's record back from the metadata file, dropping edits made through shared
// steps. The row is replaced only when the file was read and holds the macro; otherwise it stays as it
// is (E or W line), so that a later save never drops it.
bool mnsResetMergeConfigrations(const QString& macroName);
