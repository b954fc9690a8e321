// The cloud thread, the senders and the reply path.
#include "cld/cld.h"

#include <QAbstractEventDispatcher>
#include <QFileInfo>
#include <QHash>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSslCertificate>
#include <QTimer>
#include <QUrlQuery>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <atomic>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <utility>

#include "cld/cld_context.h"
#include "conf/conf.h"
#include "utl/utl.h"
#include "xpl/xlog_limit.h"
#include "utl/utl_qfile.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_CLD;

namespace {

constexpr int kFiniWaitMs = 1000;

std::mutex g_testHandlerMutex;
CldGetHandler g_testHandler;
std::atomic<int> g_transferTimeoutMs{kCldTransferTimeoutMs};
// Whether g_testHandler is set, so that a request without one (every request outside tests) takes no lock.
std::atomic<bool> g_hasTestHandler{false};

CldGetHandler cldTestHandler() {
  if (!g_hasTestHandler.load(std::memory_order_acquire)) return {};
  std::lock_guard<std::mutex> lock(g_testHandlerMutex);
  return g_testHandler;
}

// One request from its hand-over to its callback.
struct CldJob {
  enum Kind { Get, Post, Multipart };
  Kind kind = Get;
  std::unique_ptr<QNetworkRequest> request;
  std::unique_ptr<QUrlQuery> form;
  std::vector<CldFilePart> files;
  std::vector<CldTextPart> texts;
  CldResponseCallback callback;
  QByteArray body;
  bool oversized = false;
  bool insecureRedirect = false;
  // A redirect away from the cloud's host, to be followed without the identity headers.
  QUrl redirectTarget;
  int redirectStatus = 0;
  int redirects = 0;
  int64_t deadlineUs = 0;  // steady time; set when first sent, kept across redirects
  bool ended = false;
};
using CldJobPtr = std::shared_ptr<CldJob>;

// Qt's own limit of redirects per request.
constexpr int kCldMaxRedirects = 50;
// How much of a reply Qt holds before the cloud thread has taken it: without a bound its network thread
// reads and inflates a whole reply, however large, before the size checks below see any of it.
constexpr int64_t kCldReadBufferBytes = 64 * 1024;

// Headers that tell who the user and the installation are: sent to the cloud's own host only.
constexpr const char* kCldIdentityHeaders[] = {"x_email",       "x_google_aid", "x_machine_id", "x_version_machine_id",
                                               "x_android_id",  "x_session_id", "x_android_image", "vmname"};

bool cldCarriesIdentity(const QNetworkRequest& request) {
  for (const char* name : kCldIdentityHeaders)
    if (request.hasRawHeader(name)) return true;
  return false;
}

bool cldIsCloudHost(const QUrl& url) {
  const QUrl cloud(QString::fromStdString(cldGetBaseUrl()), QUrl::TolerantMode);
  const auto port = [](const QUrl& u) { return u.port(u.scheme().toLower() == QLatin1String("https") ? 443 : 80); };
  return url.scheme().toLower() == cloud.scheme().toLower() && url.host().toLower() == cloud.host().toLower() &&
         port(url) == port(cloud);
}

void cldLogFailure(const QString& error, const QUrl& url) {
  // A request per guest call or peer request, failing each time, would flood the log: a few lines a
  // second per path, with the count of those left out.
  uint64_t suppressed = 0;
  if (!xlogLimitAllowed(kXlogLimitSourceCloud, qHash(url.path()), &suppressed)) return;
  if (suppressed) XLOG_W("Cloud request failed: %llu more of %s not logged", static_cast<unsigned long long>(suppressed),
                         cldUrlForLog(url).c_str());
  XLOG_W("Cloud request failed: error %s, url %s", error.toUtf8().constData(), cldUrlForLog(url).c_str());
}

QString cldTooLargeText(int64_t limit) { return QStringLiteral("reply larger than %1 bytes").arg(limit); }

// The end of a request: its callback, then the request objects go and pending falls.
void cldEndJob(const CldJobPtr& job, int error, const QString& errorText, const std::string& body) {
  if (job->ended) return;
  job->ended = true;
  if (error != 0) cldLogFailure(errorText, job->request->url());
  if (job->callback) {
    if (error != 0) {
      job->callback(job->kind == CldJob::Get ? error : -1, std::string());
    } else {
      job->callback(0, body);
    }
  }
  job->callback = nullptr;
  job->body = QByteArray();
  job->request.reset();
  job->form.reset();
  job->files.clear();
  job->texts.clear();
  cldEndRequest();
}

bool cldIsWebUrl(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// The manager reads file:, qrc: and data: URLs too; the cloud client reaches web servers only.
bool cldRefuseUnlessWeb(const QUrl& url, const std::function<void(int, const QString&)>& fail) {
  if (cldIsWebUrl(url)) return false;
  fail(QNetworkReply::ProtocolUnknownError, QStringLiteral("Protocol \"%1\" is unknown").arg(url.scheme()));
  return true;
}

// The reply's error, where a redirect status without a Location is an answer like any other: there was
// nothing to follow, and the network layer only reports it as an unknown protocol.
QNetworkReply::NetworkError cldReplyError(QNetworkReply* reply) {
  const QNetworkReply::NetworkError error = reply->error();
  if (error != QNetworkReply::ProtocolUnknownError || reply->hasRawHeader("Location")) return error;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  return status >= 300 && status < 400 ? QNetworkReply::NoError : error;
}

void cldApplyTls(QNetworkRequest& request) {
  const CldContext& ctx = cldCtx();
  if (ctx.sslConfiguration) request.setSslConfiguration(*ctx.sslConfiguration);
}

// Replies held in memory stop at kCldMaxReplyBytes: the declared length is checked as soon as the
// headers are in, the decoded bytes as they arrive (taken out of the reply at once, so that Qt's bounded
// buffer never fills and the reply goes on).
void cldLimitReply(QNetworkReply* reply, const CldJobPtr& job) {
  reply->setReadBufferSize(kCldReadBufferBytes);
  auto check = [reply, job](int64_t size) {
    if (size <= kCldMaxReplyBytes || job->oversized) return;
    job->oversized = true;
    job->body.clear();
    reply->abort();
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, check] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid()) check(length.toLongLong());
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, job, check] {
    if (job->oversized || job->ended) return;
    job->body.append(reply->readAll());
    check(job->body.size());
  });
}

// Redirects are judged here rather than by Qt, which would follow one to any host with every header of
// the request: within the cloud's host (or for a request without identity) a redirect is followed when it
// stays as safe (no https to http); to another host the request is sent again there without identity.
void cldJudgeRedirects(QNetworkReply* reply, const CldJobPtr& job) {
  // Qt has moved the reply's URL on to the target by the time it asks.
  auto from = std::make_shared<QUrl>(reply->url());
  QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, job, from](const QUrl& target) {
    if (!cldIsWebUrl(target) || (from->scheme().toLower() == QLatin1String("https") &&
                                 target.scheme().toLower() != QLatin1String("https"))) {
      job->insecureRedirect = true;
      reply->abort();
      return;
    }
    // A redirect is checked as the address it leads to: from an address of the product's cloud (a
    // picture, a scheme file, a download the cloud named) only to another one, on the same port (another
    // port of the host is another server).
    const auto port = [](const QUrl& u) { return u.port(u.scheme().toLower() == QLatin1String("https") ? 443 : 80); };
    if (confIsCloudUrl(from->toString().toStdString()) &&
        (!confIsCloudUrl(target.toString().toStdString()) || port(target) != port(*from))) {
      XLOGF_W("Redirect from {} refused: {} is not https on a host and port of the product's cloud",
              xlogEscape(cldUrlForLog(*from)), xlogEscape(cldUrlForLog(target)));
      job->insecureRedirect = true;
      reply->abort();
      return;
    }
    if (cldCarriesIdentity(*job->request) && !cldIsCloudHost(target)) {
      job->redirectTarget = target;
      job->redirectStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      reply->abort();
      return;
    }
    ++job->redirects;
    *from = target;
    emit reply->redirectAllowed();
  });
}

// The request attribute that carries a request's deadline in milliseconds when it is not the default.
constexpr auto kCldDeadlineAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 1);

// Ends the reply as the transfer time-out does once the steady time passes deadlineUs: looked at whenever
// data moves (a trickling cloud keeps moving some) and by a timer for when none does.
void cldKeepDeadline(QNetworkReply* reply, int64_t deadlineUs) {
  auto past = [reply, deadlineUs] {
    if (reply->isFinished() || xtimeSteadyUs() < deadlineUs) return false;
    XLOG_W("Cloud request past its whole-transfer deadline, ended: url %s", cldUrlForLog(reply->url()).c_str());
    reply->abort();
    return true;
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, past);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, past);
  QObject::connect(reply, &QNetworkReply::uploadProgress, reply, past);
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  auto arm = [timer, deadlineUs] {
    timer->start(int(std::clamp<int64_t>(xtimeUsToMs(deadlineUs - xtimeSteadyUs()), 0, INT32_MAX)));
  };
  // A clock that stands still (a test's) says the time is not up: the timer looks again later.
  QObject::connect(timer, &QTimer::timeout, reply, [past, arm] {
    if (!past()) arm();
  });
  arm();
}

QHttpMultiPart* cldMakeMultipart(const CldJob& job) {
  auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
  for (const CldFilePart& file : job.files) {
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"%1\"; filename=\"%2\"")
                       .arg(QString::fromStdString(file.name), QString::fromStdString(file.fileName)));
    part.setHeader(QNetworkRequest::ContentTypeHeader, QString::fromStdString(file.contentType));
    part.setBody(QByteArray::fromStdString(file.data));
    multipart->append(part);
  }
  for (const CldTextPart& text : job.texts) {
    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QStringLiteral("form-data; name=\"%1\"").arg(QString::fromStdString(text.name)));
    part.setBody(QByteArray::fromStdString(text.value));
    multipart->append(part);
  }
  return multipart;
}

void cldSendJob(const CldJobPtr& job);

// The request again, at the target of a redirect away from the cloud's host and without identity; as
// Qt does, only 307 and 308 keep the method and body, others become a GET.
void cldFollowWithoutIdentity(const CldJobPtr& job) {
  if (++job->redirects >= kCldMaxRedirects) {
    cldEndJob(job, QNetworkReply::TooManyRedirectsError, QStringLiteral("Too many redirects"), {});
    return;
  }
  QNetworkRequest& request = *job->request;
  request.setUrl(job->redirectTarget);
  for (const char* name : kCldIdentityHeaders) request.setRawHeader(name, QByteArray());
  request.setMaximumRedirectsAllowed(kCldMaxRedirects - job->redirects);
  if (job->redirectStatus != 307 && job->redirectStatus != 308 && job->kind != CldJob::Get) {
    job->kind = CldJob::Get;
    job->form.reset();
    job->files.clear();
    job->texts.clear();
  }
  job->redirectTarget = QUrl();
  job->body.clear();
  cldSendJob(job);
}

// The cloud thread's scheduling. While it waits with no request under way it is background work
// (SCHED_BATCH): woken by an event's caller it waits for the caller's time slice to end rather than taking
// its processor at once. While requests are under way it is scheduled as any thread is, and so is the
// network thread its manager starts with the first request (which takes the policy of the thread that
// starts it): as background work both answered every reply late on a busy machine, a wake-up waiting
// for another program's time slice at each step of each request.
thread_local bool t_background = false;

void cldSetBackground(bool background) {
#ifdef __linux__
  if (t_background == background) return;
  const sched_param param{};
  if (pthread_setschedparam(pthread_self(), background ? SCHED_BATCH : SCHED_OTHER, &param) == 0)
    t_background = background;
#else
  (void)background;
#endif
}

// On the cloud thread: sends the request and connects its reply.
void cldSendJob(const CldJobPtr& job) {
  QNetworkRequest& request = *job->request;
  if (cldRefuseUnlessWeb(request.url(), [&job](int e, const QString& t) { cldEndJob(job, e, t, {}); })) return;
  cldSetBackground(false);
  cldApplyTls(request);
  if (request.transferTimeout() == 0) request.setTransferTimeout(cldTransferTimeoutMs());
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  QNetworkAccessManager* manager = cldCtx().networkManager;
  QNetworkReply* reply = nullptr;
  switch (job->kind) {
    case CldJob::Get:
      reply = manager->get(request);
      break;
    case CldJob::Post:
      reply = manager->post(request, cldFormBody(*job->form));
      break;
    case CldJob::Multipart: {
      QHttpMultiPart* multipart = cldMakeMultipart(*job);
      request.setHeader(QNetworkRequest::ContentTypeHeader,
                        QByteArray("multipart/form-data; boundary=") + multipart->boundary());
      reply = manager->post(request, multipart);
      multipart->setParent(reply);
      break;
    }
  }
  if (job->deadlineUs == 0) {
    const QVariant ms = request.attribute(kCldDeadlineAttribute);
    job->deadlineUs = xtimeSteadyUs() + xtimeMsToUs(ms.isValid() ? ms.toLongLong() : int64_t(kCldReplyDeadlineMs));
  }
  cldLimitReply(reply, job);
  cldKeepDeadline(reply, job->deadlineUs);
  cldJudgeRedirects(reply, job);
  QObject::connect(
      reply, &QNetworkReply::finished, reply,
      [job, reply] {
        reply->deleteLater();
        if (job->ended) return;
        if (!job->oversized && !job->insecureRedirect && job->redirectTarget.isEmpty()) {
          job->body.append(reply->readAll());
          if (job->body.size() > kCldMaxReplyBytes) {
            job->oversized = true;
            job->body.clear();
          }
        }
        if (job->oversized) {
          cldEndJob(job, QNetworkReply::OperationCanceledError, cldTooLargeText(kCldMaxReplyBytes), {});
        } else if (job->insecureRedirect) {
          cldEndJob(job, QNetworkReply::InsecureRedirectError, QStringLiteral("Insecure redirect"), {});
        } else if (!job->redirectTarget.isEmpty()) {
          cldFollowWithoutIdentity(job);
        } else if (cldReplyError(reply) != QNetworkReply::NoError) {
          cldEndJob(job, reply->error(), reply->errorString(), {});
        } else {
          cldEndJob(job, 0, {}, job->body.toStdString());
        }
      },
      Qt::DirectConnection);
}

const QString kNotRunning = QStringLiteral("cloud thread not running");

int cldSubmit(const CldJobPtr& job) {
  if (CldGetHandler handler = cldTestHandler()) {
    handler(job->request->url().toString(QUrl::FullyEncoded).toStdString(), std::move(job->callback));
    return 0;
  }
  cldBeginRequest();
  cldDispatch([job] { cldSendJob(job); },
              [job] { cldEndJob(job, QNetworkReply::UnknownNetworkError, kNotRunning, {}); });
  return 0;
}

CldJobPtr cldMakeJob(CldJob::Kind kind, QNetworkRequest* request, CldResponseCallback callback) {
  auto job = std::make_shared<CldJob>();
  job->kind = kind;
  job->request.reset(request);
  job->callback = std::move(callback);
  return job;
}

// A download into a file, from the hand-over to its last callback.
struct CldDownload {
  std::unique_ptr<QNetworkRequest> request;
  std::string path;
  CldDownloadCallback callback;
  int64_t maxBytes = 0;
  std::unique_ptr<QSaveFile> file;
  bool oversized = false;
  bool abandoned = false;
  bool writeFailed = false;
  bool ended = false;
};
using CldDownloadPtr = std::shared_ptr<CldDownload>;

void cldEndDownload(const CldDownloadPtr& d, bool ok) {
  if (d->ended) return;
  d->ended = true;
  int64_t size = 0;
  if (ok && d->file) {
    size = d->file->size();
    if (!utlCommitSaveFile(*d->file)) {
      XLOG_E("Could not save %s: %s", d->path.c_str(), d->file->errorString().toUtf8().constData());
      ok = false;
    }
  } else if (d->file) {
    d->file->cancelWriting();
  }
  d->file.reset();
  if (ok) {
    d->callback(0, size, size);
  } else {
    d->callback(-1, 0, 0);
  }
  d->callback = nullptr;
  d->request.reset();
  cldEndRequest();
}

void cldSendDownload(const CldDownloadPtr& d) {
  const QUrl url = d->request->url();
  if (cldRefuseUnlessWeb(url, [&d, &url](int, const QString& text) {
        cldLogFailure(text, url);
        cldEndDownload(d, false);
      }))
    return;
  d->file = std::make_unique<QSaveFile>(QString::fromStdString(d->path));
  if (!d->file->open(QIODevice::WriteOnly)) {
    XLOG_E("Could not open %s for writing: %s", d->path.c_str(), d->file->errorString().toUtf8().constData());
    d->file.reset();
    cldEndDownload(d, false);
    return;
  }
  cldApplyTls(*d->request);
  if (d->request->transferTimeout() == 0) d->request->setTransferTimeout(cldTransferTimeoutMs());
  cldSetBackground(false);
  QNetworkReply* reply = cldCtx().networkManager->get(*d->request);
  // Held by Qt until written out below: the size check then comes before a large reply is in memory.
  reply->setReadBufferSize(kCldReadBufferBytes);
  cldKeepDeadline(reply, xtimeSteadyUs() + xtimeMsToUs(cldDownloadDeadlineMs(d->maxBytes)));
  auto stop = [reply](bool* flag) {
    *flag = true;
    reply->abort();
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [d, reply, stop] {
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > d->maxBytes && !d->ended) stop(&d->oversized);
  });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [d, reply, stop] {
    if (d->ended) return;
    const QByteArray chunk = reply->readAll();
    if (d->file->size() + chunk.size() > d->maxBytes) return stop(&d->oversized);
    if (d->file->write(chunk) != chunk.size()) stop(&d->writeFailed);
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [d, stop](qint64 received, qint64 total) {
    if (d->ended) return;
    if (d->callback(XERR_INPROGRESS, total, received) != 0) stop(&d->abandoned);
  });
  QObject::connect(
      reply, &QNetworkReply::finished, reply,
      [d, reply, url] {
        if (d->abandoned) {
          XLOG_I("Download of %s abandoned by its caller", cldUrlForLog(url).c_str());
        } else if (d->oversized) {
          cldLogFailure(cldTooLargeText(d->maxBytes), url);
        } else if (d->writeFailed) {
          XLOG_E("Could not write %s: %s", d->path.c_str(), d->file->errorString().toUtf8().constData());
        } else if (cldReplyError(reply) != QNetworkReply::NoError) {
          cldLogFailure(reply->errorString(), url);
        }
        cldEndDownload(d, !d->abandoned && !d->oversized && !d->writeFailed &&
                              cldReplyError(reply) == QNetworkReply::NoError);
        reply->deleteLater();
      },
      Qt::DirectConnection);
}

// The body a test's handler answered with, written as a download would write it.
void cldAnswerDownloadForTest(const CldDownloadPtr& d, int error, const std::string& body) {
  if (error == 0) {
    d->file = std::make_unique<QSaveFile>(QString::fromStdString(d->path));
    if (!d->file->open(QIODevice::WriteOnly) || d->file->write(body.data(), body.size()) != int64_t(body.size())) {
      XLOG_E("Could not open %s for writing: %s", d->path.c_str(), d->file->errorString().toUtf8().constData());
      error = -1;
    }
  }
  d->ended = true;
  const bool ok = error == 0 && utlCommitSaveFile(*d->file);
  d->file.reset();
  if (ok) {
    d->callback(0, int64_t(body.size()), int64_t(body.size()));
  } else {
    d->callback(-1, 0, 0);
  }
}

}  // namespace

// Runs `send` on the cloud thread: at once when called there, else queued to the manager. When the
// thread takes no requests (before cldInit, after cldFini) `refuse` runs on the calling thread.
void cldDispatch(std::function<void()> send, const std::function<void()>& refuse) {
  CldContext& ctx = cldCtx();
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    const bool onCloudThread = ctx.thread && QThread::currentThread() == ctx.thread;
    if (ctx.accepting && !onCloudThread) {
      if (ctx.networkManager)
        QMetaObject::invokeMethod(ctx.networkManager, std::move(send), Qt::QueuedConnection);
      else
        ctx.early.push_back(std::move(send));
      return;
    }
    if (!ctx.accepting) send = nullptr;
  }
  if (send) {
    send();
  } else {
    refuse();
  }
}

bool cldHasTestHandler() { return bool(cldTestHandler()); }

CldContext& cldCtx() {
  static CldContext* ctx = new CldContext;
  return *ctx;
}

std::string cldUrlForLog(const QUrl& url) {
  return url.toString(QUrl::RemoveQuery | QUrl::RemoveUserInfo | QUrl::RemoveFragment).toStdString();
}

CldThread::~CldThread() = default;

void CldThread::run() {
  CldContext& ctx = cldCtx();
  cldSetBackground(true);
  // Back to the background each time the loop is about to wait with no request under way.
  QObject::connect(eventDispatcher(), &QAbstractEventDispatcher::aboutToBlock, eventDispatcher(),
                   [&ctx] {
                     if (ctx.pending.load(std::memory_order_relaxed) <= 0) cldSetBackground(true);
                   },
                   Qt::DirectConnection);
  auto* manager = new QNetworkAccessManager;
  manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  if (const char* caFile = std::getenv("LKV_CLOUD_CA_FILE"); caFile && *caFile) {
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(QString::fromUtf8(caFile), QSsl::Pem);
    if (extra.isEmpty()) XLOG_W("LKV_CLOUD_CA_FILE %s holds no certificate", caFile);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates(tls.caCertificates() + extra);
    ctx.sslConfiguration = tls;
  }
  std::unique_ptr<QObject> statsWatch = cldStatsWatchWake();
  std::vector<std::function<void()>> early;
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    ctx.networkManager = manager;
    early.swap(ctx.early);
  }
  // Before the loop: whatever is queued to the manager from now on comes after these.
  for (std::function<void()>& send : early) send();
  exec();
  // The manager goes with its thread, deleted here where it lives: that also ends the HTTP thread Qt
  // runs beside it, which would otherwise still deliver socket errors while the process's exit handlers
  // destroy Qt's statics. Abandoned replies go with it.
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    if (ctx.networkManager == manager) ctx.networkManager = nullptr;
  }
  statsWatch.reset();
  delete manager;
}

int cldInit(const std::string& instanceName, bool warmUp) {
  CldContext& ctx = cldCtx();
  CldThread* previous = nullptr;
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    if (ctx.accepting) {
      XLOG_W("%s: the cloud thread is running already", __func__);
      return 0;
    }
    // A start after cldFini: the old thread ends its loop and deletes its manager; what it still held was
    // abandoned with it.
    std::swap(previous, ctx.thread);
    ctx.networkManager = nullptr;
    ctx.pending = 0;
  }
  cldStatsReset();
  if (previous) {
    previous->wait();
    delete previous;
  }
  ctx.instanceName = instanceName;
  const size_t underscore = instanceName.find('_');
  ctx.imageName = instanceName.substr(0, underscore);
  ctx.warmBoot = warmUp;
  auto* thread = new CldThread;
  thread->setObjectName(QStringLiteral("CldThread"));
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    ctx.thread = thread;
    ctx.early.clear();
    ctx.accepting = true;  // requests made before the thread has its manager wait in `early`
    cldStatsSetAccepting(true);
  }
  thread->start(QThread::InheritPriority);
  ctx.gpuName = utlGetPrimaryGpu();
  return 0;
}

void cldFini() {
  CldContext& ctx = cldCtx();
  std::unique_lock<std::mutex> lock(ctx.mutex);
  if (!ctx.thread) return;
  if (cldGetPendingRequests() > 0) {
    const bool idle = ctx.pendingChanged.wait_for(lock, std::chrono::milliseconds(kFiniWaitMs),
                                                  [] { return cldGetPendingRequests() <= 0; });
    if (!idle) XLOG_W("%s: %d requests still pending, abandoned", __func__, cldGetPendingRequests());
  }
  ctx.accepting = false;
  cldStatsSetAccepting(false);
  CldThread* thread = ctx.thread;
  thread->quit();
  lock.unlock();
  // The loop ends at once (an abandoned reply is not waited for); waiting for it keeps the thread from
  // still running while the process's Qt objects go at exit.
  if (!thread->wait(kFiniWaitMs)) XLOG_W("%s: the cloud thread did not end", __func__);
}

void cldBeginRequest() { ++cldCtx().pending; }

void cldEndRequest() {
  CldContext& ctx = cldCtx();
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    --ctx.pending;
  }
  ctx.pendingChanged.notify_one();
}

// Statistics waiting in their queue count as pending without raising the count: an event leaves the
// queue only with the count raised for it, so the sum never falls before the request ends.
int cldGetPendingRequests() { return cldCtx().pending + cldGetQueuedStats(); }

int cldGetAsync(QNetworkRequest* request, CldResponseCallback callback) {
  return cldSubmit(cldMakeJob(CldJob::Get, request, std::move(callback)));
}

int cldPostAsync(QNetworkRequest* request, QUrlQuery* form, CldResponseCallback callback) {
  CldJobPtr job = cldMakeJob(CldJob::Post, request, std::move(callback));
  job->form.reset(form);
  return cldSubmit(job);
}

int cldPostMultipartAsync(QNetworkRequest* request, std::vector<CldFilePart> files, std::vector<CldTextPart> texts,
                          CldResponseCallback callback) {
  cldSetFileDeadline(request);
  CldJobPtr job = cldMakeJob(CldJob::Multipart, request, std::move(callback));
  job->files = std::move(files);
  job->texts = std::move(texts);
  return cldSubmit(job);
}

QNetworkRequest* cldCreateBareRequest(const std::string& url) {
  auto* request = new QNetworkRequest(QUrl(QString::fromStdString(url), QUrl::TolerantMode));
  request->setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
  return request;
}

int cldGetUrlAsync(const std::string& url, CldResponseCallback callback) {
  QNetworkRequest* request = cldCreateBareRequest(url);
  cldSetFileDeadline(request);
  return cldGetAsync(request, std::move(callback));
}

void cldSetFileDeadline(QNetworkRequest* request) { request->setAttribute(kCldDeadlineAttribute, kCldFileDeadlineMs); }

int64_t cldDownloadDeadlineMs(int64_t maxBytes) {
  return kCldDownloadBaseDeadlineMs + std::max<int64_t>(maxBytes, 0) / kCldDownloadFloorBytesPerSec * 1000;
}

int cldDownloadToFileAsync(const std::string& url, const std::string& path, CldDownloadCallback callback,
                           int64_t maxBytes) {
  if (!callback) {
    XLOG_E("%s: no callback for %s, not sent", __func__, path.c_str());
    return 0;
  }
  auto d = std::make_shared<CldDownload>();
  d->request.reset(cldCreateBareRequest(url));
  d->path = path;
  d->callback = std::move(callback);
  d->maxBytes = maxBytes;
  if (CldGetHandler handler = cldTestHandler()) {
    handler(d->request->url().toString(QUrl::FullyEncoded).toStdString(),
            [d](int error, const std::string& body) { cldAnswerDownloadForTest(d, error, body); });
    return 0;
  }
  cldBeginRequest();
  cldDispatch([d] { cldSendDownload(d); },
              [d] {
                cldLogFailure(kNotRunning, d->request->url());
                cldEndDownload(d, false);
              });
  return 0;
}

int cldTransferTimeoutMs() { return g_transferTimeoutMs.load(std::memory_order_relaxed); }

void cldSetTransferTimeoutForTest(int ms) { g_transferTimeoutMs = ms > 0 ? ms : kCldTransferTimeoutMs; }

void cldSetGetHandlerForTest(CldGetHandler handler) {
  std::lock_guard<std::mutex> lock(g_testHandlerMutex);
  g_testHandler = std::move(handler);
  g_hasTestHandler.store(bool(g_testHandler), std::memory_order_release);
  cldStatsNoteTestHandler(bool(g_testHandler));
}
