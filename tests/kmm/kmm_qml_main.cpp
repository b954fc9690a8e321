// The Qt Quick Test program of the key-mapping editor's QML: runs tests/kmm/qml/tst_*.qml with what the
// editor's QML finds in the player: the theme as "UiTheme", the framework's types, "kmmBackend", the
// program's resource, and the window event path with the key mapping's key tracking as its key
// callback. "kmmTest" makes real controls of the scheme types and switches key recording.
#include <QMetaProperty>
#include <QQmlContext>
#include <QVariantMap>
#include <boost/json.hpp>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtQuickTest>

#include <memory>
#include <string>
#include <vector>

#include "conf/conf.h"
#include "gl_driver_pin.h"
#include "kmm/kmm.h"
#include "kmm/kmm_backend.h"
#include "kmm/kmm_controls.h"
#include "kmm/kmm_internal.h"
#include "test_support.h"
#include "ui/ui.h"
#include "ui_test_support.h"

namespace lkvtest {
void initSysRoot();
void removeSysRoot();
}  // namespace lkvtest

class KmmQmlTestHelper : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // A new control of `type` with its defaults ("Dpad", "MOBASkill"), kept until the program ends; null
  // for an unknown type.
  Q_INVOKABLE QObject* makeControl(const QString& type) {
    std::unique_ptr<KmmControl> control = KmmControl::createDefault(type.toStdString());
    if (!control) return nullptr;
    QQmlEngine::setObjectOwnership(control.get(), QQmlEngine::CppOwnership);
    controls_.push_back(std::move(control));
    return controls_.back().get();
  }
  // A window as drawn, saved as <build>/artifacts/ui/<name>.png; the path or "".
  Q_INVOKABLE QString saveScreenshot(QObject* window, const QString& name) {
    auto* quick = qobject_cast<QQuickWindow*>(window);
    return quick ? QString::fromStdString(lkvtest::uiSaveScreenshot(lkvtest::uiGrabDrawn(quick), name)) : QString();
  }
  // What a property of a control is in the scheme file: { type: the property's type name ("double",
  // "int", "bool", "QString", "QStringList"), members: the members of the control's object that a write
  // of another value to it changes }. Found on a copy of the control, which is dropped.
  Q_INVOKABLE QVariantMap fieldOf(QObject* control, const QString& prop) {
    QVariantMap out;
    auto* c = dynamic_cast<KmmControl*>(control);
    if (!c) return out;
    std::unique_ptr<KmmControl> copy = c->clone();
    const QMetaObject* meta = copy->metaObject();
    const int index = meta->indexOfProperty(prop.toUtf8().constData());
    if (index < 0) return out;
    const QMetaProperty property = meta->property(index);
    out[QStringLiteral("type")] = QString::fromLatin1(property.typeName());
    const boost::json::object before = copy->toJson().as_object();
    const QVariant now = property.read(copy.get());
    // Values unlike the one held; a text may have to be a key's or a stick's name to be taken.
    QVariantList others;
    switch (now.userType()) {
      case QMetaType::Double: others = {now.toDouble() + 7.25}; break;
      case QMetaType::Int: others = {now.toInt() + 3}; break;
      case QMetaType::Bool: others = {!now.toBool()}; break;
      case QMetaType::QString:
        others = {now.toString() + QStringLiteral("Z"), QStringLiteral("F7"), QStringLiteral("RightStick")};
        break;
      case QMetaType::QStringList: others = {QStringList{QStringLiteral("F7"), QStringLiteral("F8")}}; break;
      default: return out;
    }
    boost::json::object after = before;
    for (const QVariant& other : others) {
      if (other == now) continue;
      property.write(copy.get(), other);
      after = copy->toJson().as_object();
      if (after != before) break;
    }
    QStringList members;
    for (const auto& member : after) {
      const auto* was = before.if_contains(member.key());
      if (!was || *was != member.value()) members << QString::fromUtf8(member.key().data(), int(member.key().size()));
    }
    out[QStringLiteral("members")] = members;
    return out;
  }
  // Key recording, as the editor switches it for the keyboard tab; the keys held are forgotten.
  Q_INVOKABLE void setEditing(bool editing) {
    kmmSetEditing(editing);
    kmmCtx().pressedKeys.clear();
  }

 private:
  std::vector<std::unique_ptr<KmmControl>> controls_;
};

namespace {
bool trackKey(QWindow*, UiInputEventType type, UiKeyCode code, UiKeyModifiers modifiers) {
  return kmmTrackPressedKey(type, code, modifiers);
}
}  // namespace

class KmmQmlTestSetup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() {
    lkvtest::initSysRoot();
    const std::string conf = lkvtest::makeTempDir("conf") + "/larkvale.conf";
    lkvtest::writeFile(conf, "lkv.locale=\"en-US\"\n");
    if (confInit(conf, false, false) != 0) qFatal("no test configuration");
    uiInit();
    kmmCreateBackend();
    uiEventsInit(trackKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    qInstallMessageHandler(nullptr);
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->rootContext()->setContextProperty(QStringLiteral("UiTheme"), uiGetTheme());
    engine->rootContext()->setContextProperty(QStringLiteral("kmmBackend"), kmmCtx().backend);
    engine->rootContext()->setContextProperty(QStringLiteral("kmmTest"), &helper_);
  }
  void cleanupTestCase() {
    if (lkvtest::takeChildSanitizerReports() > 0) qFatal("a process the tests started made a sanitizer report");
    lkvtest::removeSysRoot();
    lkvtest::keepGlDriverLoaded();
  }

 private:
  KmmQmlTestHelper helper_;
};

QUICK_TEST_MAIN_WITH_SETUP(kmm_qml, KmmQmlTestSetup)

#include "kmm_qml_main.moc"
