// One fake cloud (tests/cloud/fake_cloud.py) per test: started on 127.0.0.1 with a port of its own,
// plain or TLS (certificate from the test program's CA), ended and reaped with the object. Scenarios are
// set over HTTP; the requests it received are read back from its JSON-lines log. The program must define
// LKV_FAKE_CLOUD (the script's path) and link Qt Network and Boost.JSON.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_guard.h"
#include "core_app.h"
#include "sanitizer_slowdown.h"
#include "test_support.h"

namespace lkvtest {

class FakeCloud {
 public:
  // caDir: where the test CA lives; every TLS cloud of a program shares the default one.
  explicit FakeCloud(bool tls = false, std::string caDir = {}) {
    dir_ = makeTempDir("fake-cloud");
    log_ = dir_ + "/requests.jsonl";
    if (caDir.empty()) caDir = sysRoot() + "/fake-cloud-ca";
    // Debian's interpreter by its path: a version manager's shim found first on PATH costs more than the
    // fake cloud's whole start.
    std::vector<std::string> args{"/usr/bin/python3", LKV_FAKE_CLOUD, "--log", log_};
    if (tls) args.insert(args.end(), {"--tls", "--ca-dir", caDir});
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = spawnGuarded(argv[0], argv.data(), environ, out[1], -1, false);
    ::close(out[1]);
    readBanner(out[0]);
    ::close(out[0]);
  }
  ~FakeCloud() { stop(); }
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  const std::string& url() const { return url_; }
  // The CA file that signed a TLS cloud's certificate (empty for a plain one).
  const std::string& caFile() const { return ca_; }

  // Sets the answer to one method and path; the members are those fake_cloud.py documents.
  void setScenario(boost::json::object scenario) {
    if (!QCoreApplication::instance()) coreApp();
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QString::fromStdString(url_ + "/__scenario")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    if (!ca_.empty()) {
      QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
      tls.setCaCertificates(tls.caCertificates() + QSslCertificate::fromPath(QString::fromStdString(ca_)));
      request.setSslConfiguration(tls);
    }
    QNetworkReply* reply = manager.post(request, QByteArray::fromStdString(boost::json::serialize(scenario)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000 * kSanitizerSlowdown, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    const bool ok = reply->isFinished() && reply->error() == QNetworkReply::NoError;
    const std::string error = reply->errorString().toStdString();
    delete reply;
    if (!ok) throw std::runtime_error("fake cloud scenario not set: " + error);
  }
  void answer(const std::string& method, const std::string& path, int status, const std::string& body = {}) {
    setScenario({{"method", method}, {"path", path}, {"status", status}, {"body", body}});
  }

  // The requests received so far, in arrival order.
  std::vector<boost::json::object> requests() const {
    std::vector<boost::json::object> out;
    std::istringstream in(readFile(log_));
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(line, ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }
  // The requests to a path (query ignored).
  std::vector<boost::json::object> requestsTo(const std::string& path) const {
    std::vector<boost::json::object> out;
    for (boost::json::object& r : requests()) {
      const std::string p(r["path"].as_string());
      if (p.substr(0, p.find('?')) == path) out.push_back(r);
    }
    return out;
  }
  // Waits until `count` requests reached the path; false after ms.
  bool waitForRequests(const std::string& path, size_t count, int ms = 30000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (requestsTo(path).size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // A request's header (first of that name, case as sent), or "<absent>".
  static std::string header(const boost::json::object& request, const std::string& name) {
    for (const boost::json::value& h : request.at("headers").as_array()) {
      if (h.as_array()[0].as_string() == name) return std::string(h.as_array()[1].as_string());
    }
    return "<absent>";
  }
  // The form items of a request as (key, value) pairs, in order.
  static std::vector<std::pair<std::string, std::string>> form(const boost::json::object& request) {
    std::vector<std::pair<std::string, std::string>> out;
    if (const boost::json::value* items = request.if_contains("form")) {
      for (const boost::json::value& item : items->as_array()) {
        out.emplace_back(item.as_array()[0].as_string(), item.as_array()[1].as_string());
      }
    }
    return out;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  void readBanner(int fd) {
    std::string text;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (text.find("READY\n") == std::string::npos) {
      const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd p{fd, POLLIN, 0};
      char buffer[512];
      ssize_t n = 0;
      if (left <= 0 || ::poll(&p, 1, left) <= 0 || (n = ::read(fd, buffer, sizeof buffer)) <= 0) {
        stop();
        throw std::runtime_error("fake cloud did not start: " + text);
      }
      text.append(buffer, size_t(n));
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("URL ", 0) == 0) url_ = line.substr(4);
      if (line.rfind("CA ", 0) == 0) ca_ = line.substr(3);
    }
  }

  pid_t pid_ = -1;
  std::string dir_;
  std::string log_;
  std::string url_;
  std::string ca_;
};

}  // namespace lkvtest
