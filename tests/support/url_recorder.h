// Stands in for the host's browser and other URL handlers in tests: install it with
// QDesktopServices::setUrlHandler(scheme, &recorder, "open") and it records every URL the program would
// have opened. A test that includes it lists this header among its sources, so that it is moc'ed.
#pragma once

#include <QObject>
#include <QUrl>

#include <string>
#include <vector>

namespace lkvtest {

class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  std::vector<std::string> opened;
 public slots:
  void open(const QUrl& url) { opened.push_back(url.toString().toStdString()); }
};

}  // namespace lkvtest
