// The cloud module's context and the pieces its source files share. Private to src/cld.
#pragma once

#include <QNetworkReply>
#include <QSslConfiguration>
#include <QString>
#include <QThread>
#include <QUrl>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cld/cld.h"

class QNetworkAccessManager;

// The cloud thread: it makes the network manager and runs its event loop until asked to quit.
class CldThread : public QThread {
 public:
  ~CldThread() override;

 protected:
  void run() override;
};

struct CldContext {
  CldThread* thread = nullptr;
  QNetworkAccessManager* networkManager = nullptr;
  std::string instanceName;
  std::string imageName;
  bool warmBoot = false;
  std::string gpuName;
  std::condition_variable pendingChanged;
  std::mutex mutex;
  // The count of requests not yet ended: raised without the lock (a request's hand-over takes no lock for
  // it), lowered with the lock taken before pendingChanged is signalled, so that a waiter under the lock
  // never misses the last end. Statistics waiting in their queue are counted there (cldGetQueuedStats).
  std::atomic<int> pending{0};
  // Guarded by mutex: whether the cloud thread takes requests (from cldInit until cldFini).
  bool accepting = false;
  // Guarded by mutex: requests handed over before the cloud thread made its manager. The thread runs them
  // first, in order, before any queued later; the start-up does not wait for the manager (making it loads
  // the network stack, which the machine's start does not need).
  std::vector<std::function<void()>> early;
  // Guarded by mutex: the public addresses the echo services answered.
  std::string publicIpv4;
  std::string publicIpv6;
  // The cloud thread's own: TLS settings with the extra certificate authorities, when there are any.
  std::optional<QSslConfiguration> sslConfiguration;
};

CldContext& cldCtx();

// The text of a URL in log lines: without its query, which carries e-mails and installation ids.
std::string cldUrlForLog(const QUrl& url);
// The base URL of the cloud and an URL text under it.
std::string cldCloudUrl(const std::string& path);
// A bare request for a full URL: tolerant parsing, Content-Type of a form only.
QNetworkRequest* cldCreateBareRequest(const std::string& url);
// The URL-encoded body of a form: keys and values each percent-encoded ("+" as %2B).
QByteArray cldFormBody(const QUrlQuery& form);

// Runs `send` on the cloud thread: at once when called there, else queued to the manager. When the
// thread takes no requests (before cldInit, after cldFini) `refuse` runs on the calling thread.
void cldDispatch(std::function<void()> send, const std::function<void()>& refuse);
// Whether a test answers the requests in place of the network.
bool cldHasTestHandler();
// Forgets the statistics that waited for a cloud thread that was ended (a new start).
void cldStatsReset();
// On the cloud thread before it takes requests: the watch of the eventfd that wakes it for waiting
// statistics (made once for the process; null when none could be made, and they are then handed over by
// queued calls), which lives as long as the thread's loop.
std::unique_ptr<QObject> cldStatsWatchWake();
// Whether statistics are taken (from cldInit until cldFini); called under the context's mutex, as the
// context's own flag changes.
void cldStatsSetAccepting(bool accepting);
// Whether a test's request handler is set (cldSetGetHandlerForTest): events then go to it.
void cldStatsNoteTestHandler(bool set);

using CldItems = std::vector<std::pair<const char*, std::string>>;
// "?k1=v1&k2=v2...", every value percent-encoded on its own.
std::string cldJoinQuery(const CldItems& items);
// Appends the items to the form, in order; returns the form.
QUrlQuery* cldAddItems(QUrlQuery* query, const CldItems& items);
