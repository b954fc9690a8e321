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
  // Holds `entries` (newest first) instead of what it held, in one reset.
  void replaceEntries(const std::vector<MnsMacroHistoryInfo>& entries);
  const std::vector<std::shared_ptr<MnsMacroHistoryInfo>>& entries() const { return entries_; }

  // The translated text of a status (empty for a value outside 0 to 4), and back (-1 for another text).
  static QString statusToText(int32_t status);
  static int32_t statusFromText(const QString& text);

 private:
  std::vector<std::shared_ptr<MnsMacroHistoryInfo>> entries_;
};

// The top-level object of the file. `members` are its members in file order, each as the file wrote
// its key and its value, so a rewrite gives back every member other than "Logs" byte for byte (Qt's
// JSON would write a number as a double: an integer above 2^53 would change). `object` is the same
// object as Qt's JSON reads it.
struct MnsMacroLogsFile {
  struct Member {
    QString key;         // decoded
    QByteArray keyText;  // as written, quotes included
    QByteArray valueText;
    bool isLogs = false;  // the member the reader takes as "Logs" (the last of them is the one)
  };
  QJsonObject object;
  std::vector<Member> members;
};

// The file's bytes as read: false when they are no usable log (no JSON object, or "Logs" present and
// not an array). `file` is the top-level object (other members are written back as read); `entries`
// the first 100 of "Logs", in file order. A missing or mistyped key of an entry reads as its type's
// default.
bool mnsParseMacroLogs(const QByteArray& bytes, MnsMacroLogsFile& file, std::vector<MnsMacroHistoryInfo>& entries);
// The file's bytes, indented: the members of `file` as read, in their order, with "Logs" (where the
// file had it, else last) holding `entries` in order.
QByteArray mnsSerializeMacroLogs(const MnsMacroLogsFile& file, const std::vector<MnsMacroHistoryInfo>& entries);
