// Input sync across instances inside the macro module: the other instances' sync roles, the targets
// this instance drives (each with a sender thread of its own), and the list model of the sync window.
#pragma once

#include <QAbstractListModel>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mns/mns_context.h"

// What this instance knows of another instance's sync role: 0 free, 2 source (1 counts as a source
// wherever a role is tested), 3 target of `source`.
struct MnsSyncPeer {
  uint32_t role = kMnsSyncNone;
  std::string source;
};

// Mirrored events one target may have waiting; one more drops the target.
inline constexpr size_t kMnsSyncQueueLimit = 4096;
// Names of one received start message that are looked at; the rest are ignored with one W line.
inline constexpr size_t kMnsSyncMaxTargetNames = 256;

// A FIFO of sends served in order by one thread of its own, so that nobody who queues waits on a
// peer. A send that fails empties the queue and calls `onFailure` on the sender thread; the queue then
// refuses everything. The thread ends once the queue is closed and sent (or emptied).
class MnsSyncSender {
 public:
  explicit MnsSyncSender(std::function<void()> onFailure = {}, size_t limit = kMnsSyncQueueLimit);
  ~MnsSyncSender();  // closes, keeping what is queued
  MnsSyncSender(const MnsSyncSender&) = delete;
  MnsSyncSender& operator=(const MnsSyncSender&) = delete;
  // False when the queue is full, failed or closed: nothing was queued.
  bool push(std::function<int()> send);
  // No more sends; with `discard` what waits is dropped (the one being sent finishes).
  void close(bool discard);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A target this instance drives: its connection, its sender, and the keys and buttons mirrored down to
// it and not yet up, so that pausing and stopping can release them there first. Used under the macro
// mutex only.
class MnsSyncTarget {
 public:
  MnsSyncTarget(std::string instance, std::shared_ptr<IpcClient> client, std::function<void()> onFailure);
  const std::string& instance() const { return instance_; }
  const IpcClient* client() const { return client_.get(); }
  // Each queues one mirror message; false when the target must be dropped (its queue is full or a send
  // failed).
  bool key(int key, bool down);
  bool mouse(int type, double x, double y, int delta);
  bool ime(const std::string& text);
  bool ui(int code);
  bool volume(bool mute, int level, int maxLevel);
  // Any send on the target's connection, in order with the mirrored events.
  bool push(std::function<int(IpcClient*)> send);
  // Queues the releases of every key and button held down there.
  void releaseHeld();
  // Whether a key or button is held down there (the target then hears from this source regularly).
  bool holds() const { return !heldKeys_.empty() || !heldButtons_.empty(); }
  // Ends the sender after what is queued, or at once with `discard`.
  void close(bool discard) { sender_.close(discard); }

 private:
  struct HeldButton {
    int type;
    double x, y;
  };
  std::string instance_;
  std::shared_ptr<IpcClient> client_;
  MnsSyncSender sender_;
  std::vector<int> heldKeys_;
  std::vector<HeldButton> heldButtons_;
};

// Waits up to timeoutMs until every sync sender has sent all it holds; false when some still send.
bool mnsSyncWaitIdle(int timeoutMs);

// Queues one mirrored event to every target, in list order (macro mutex held, this instance an active
// source). A target that refuses it is dropped.
void mnsSyncDropTargetLocked(MnsContext& ctx, const MnsSyncTarget* target, const char* why);
template <typename Send>
void mnsSyncMirrorLocked(MnsContext& ctx, Send send) {
  for (size_t i = 0; i < ctx.syncTargets.size();) {
    MnsSyncTarget* target = ctx.syncTargets[i].get();
    if (send(*target)) ++i;
    else mnsSyncDropTargetLocked(ctx, target, "its queue is full");
  }
}
// The same, taking the macro mutex; nothing while this instance is no active source.
template <typename Send>
void mnsMirrorToTargets(Send send) {
  MnsContext& ctx = mnsCtx();
  std::lock_guard<std::mutex> lock(ctx.mutex);
  if (ctx.syncState == kMnsSyncSourceActive) mnsSyncMirrorLocked(ctx, send);
}

// ---- The sync's operations (see mns.h for the player's entry points)

// Starts sync as source with the chosen instances (GUI thread).
void mnsSyncInstances(const QVariant& instances);
// Stops sync as source (GUI thread).
void mnsOnSyncStopped();
// A change of another instance's state reported by the instance-state monitor; runs on the GUI thread
// (the monitor's callback only posts it).
void mnsOnInstanceStateChanged(const std::string& name, uint32_t state, const std::string& extra);
// Makes the sync window's list and publishes it to QML as "mnsSyncViewModel" (start-up).
void mnsSyncCreateViewModel();
// Registers the monitor's callback and sets this instance's extra data to "Stopped" (start-up).
void mnsSyncInit();
// Whether the name is an instance of the configuration (and so may name a socket).
bool mnsSyncIsInstanceName(const std::string& name);

// One row of the sync window's list.
struct MnsSyncInstanceItem {
  QString name;
  bool isChecked = false;
  QString displayName;
};

// The instances offered in the sync window (GUI thread): roles 0 "name", 1 "isChecked", 2 "displayName".
class MnsSyncViewModel : public QAbstractListModel {
  Q_OBJECT
 public:
  using QAbstractListModel::QAbstractListModel;
  // Appends a row for the instance (unchecked, display name from the configuration) unless it has one.
  void addInstance(const QString& name);
  // Removes the instance's row, if any.
  void removeInstance(const QString& name);
  // Reads every row's display name again.
  void updateDisplayNames();
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  QHash<int, QByteArray> roleNames() const override;

 private:
  std::vector<std::unique_ptr<MnsSyncInstanceItem>> rows_;
};
