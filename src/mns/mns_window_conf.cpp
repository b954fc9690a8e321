/*
 * Stores window settings for QML by setting values in the configuration layer and then committing
 * just the keys involved. Set comes before commit and a failed set skips the commit; QML gets only
 * true or false, while the error code goes to the log.
 */
#include "mns/mns_window_conf.h"

#include <QQmlEngine>

#include <string>
#include <vector>

#include "conf/conf.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

bool MnsWindowConf::storeBool(const QString& key, bool value) {
  const std::string name = key.toStdString();
  if (int rc = confSetBool(name, value)) {
    XLOGF_E("{}: {} not set: err {}", __func__, name, rc);
    return false;
  }
  if (int rc = confCommitKeys({name})) {
    XLOGF_E("{}: {} not committed: err {}", __func__, name, rc);
    return false;
  }
  return true;
}

bool MnsWindowConf::storeManagerGeometry(int x, int y, int height, const QString& screen) {
  // Each set runs only while rc is still 0, so the first error ends the chain and is the one
  // logged.
  int rc = confSetInstanceI32("macro_win_x", x);
  if (!rc) rc = confSetInstanceI32("macro_win_y", y);
  if (!rc) rc = confSetInstanceI32("macro_win_height", height);
  if (!rc) rc = confSetInstanceString("macro_win_screen", screen.toStdString());
  if (rc) {
    XLOGF_E("{}: the macro manager's place not set: err {}", __func__, rc);
    return false;
  }
  // The setters take bare names, while confCommitKeys is given the full keys that
  // confGetInstanceKey builds.
  const std::vector<std::string> keys{confGetInstanceKey("macro_win_x"), confGetInstanceKey("macro_win_y"),
                                      confGetInstanceKey("macro_win_height"), confGetInstanceKey("macro_win_screen")};
  if (int commit = confCommitKeys(keys)) {
    XLOGF_E("{}: the macro manager's place not committed: err {}", __func__, commit);
    return false;
  }
  return true;
}

void mnsRegisterWindowConf() {
  static bool registered = false;
  if (registered) return;
  registered = true;
  // The QML engine calls the lambda on first use and owns the object it returns.
  qmlRegisterSingletonType<MnsWindowConf>("MnsWindowConf", 1, 0, "MnsWindowConf",
                                          [](QQmlEngine*, QJSEngine*) -> QObject* { return new MnsWindowConf; });
}
