// The macro activity log shared by all instances ("MacroLogs.json" in the macro folder): its entries
// and the list model of the manager's Logs tab. The model is filled and replaced on the GUI thread.
#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <memory>
#include <vector>

enum MnsMacroLogStatus : int32_t {
  kMnsLogStarted = 0,
  kMnsLogStopped = 1,
  kMnsLogFinished = 2,
  kMnsLogPaused = 3,
  kMnsLogFailed = 4,
};

struct MnsMacroHistoryInfo {
  QDateTime timestamp;  // local time
  QString activity;     // the macro's name, or the instance's display name
  QString source;       // the display name of the instance where it happened
  int32_t status = kMnsLogStarted;
  bool success = false;
  bool oddColor = false;  // display only
};

class MnsMacroHistoryViewModel : public QAbstractListModel {
  Q_OBJECT

 public:
  enum Role { kTimestamp = 0, kActivity, kSource, kStatus, kSuccess, kOddColor, kRoleCount };
  static constexpr int kMaxCount = 100;

  explicit MnsMacroHistoryViewModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QHash<int, QByteArray> roleNames() const override;

  // Inserts at `row` (-1: the end); with 100 entries held, the oldest (last) goes first.
  void insertHistoryInfo(std::shared_ptr<MnsMacroHistoryInfo> entry, int row);
  const std::vector<std::shared_ptr<MnsMacroHistoryInfo>>& entries() const { return entries_; }

  // The translated text of a status (empty for a value outside 0 to 4), and back (-1 for another text).
  static QString statusToText(int32_t status);
  static int32_t statusFromText(const QString& text);

 private:
  std::vector<std::shared_ptr<MnsMacroHistoryInfo>> entries_;
};

// The file's bytes as read: false when they are no usable log (no JSON object, or "Logs" present and
// not an array). `object` is the top-level object (other keys are written back as read); `entries` the
// first 100 of "Logs", in file order. A missing or mistyped key of an entry reads as its type's default.
bool mnsParseMacroLogs(const QByteArray& bytes, QJsonObject& object, std::vector<MnsMacroHistoryInfo>& entries);
// The file's bytes: `object` with "Logs" holding `entries` in order, indented.
QByteArray mnsSerializeMacroLogs(QJsonObject object, const std::vector<MnsMacroHistoryInfo>& entries);
