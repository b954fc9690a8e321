// The Qt Quick Test program of the UI framework: runs tests/ui/qml/tst_*.qml (one file per ctest test,
// "-input <file>") with what the player's QML finds at start-up: the real theme as "UiTheme", the
// framework's QML types, a "uiBackend" over a temporary configuration (instances Pie64 and
// Nougat64, kConf below), and "uiTest", a few helpers that QML cannot do itself (screenshots under
// build/artifacts/ui/, item flags, C++-only views of the types). Built a second time for the player's
// QML (test_plr_qml) with LKV_QML_FAKES_DIR: every <name>.qml there is published as the context
// property <name>, so the player's files meet stand-ins of the objects the player publishes.
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTimer>
#include <QTranslator>
#include <QtQuickTest>

#include <memory>
#include <string>

#include "conf/conf.h"
#include "qml_test_setup.h"
#include "test_support.h"
#include "ui/ui_types.h"
#include "ui_test_support.h"

using lkvtest::uiGrabDrawn;

class PseudoTranslator : public QTranslator {
 public:
  bool isEmpty() const override { return false; }
  QString translate(const char*, const char* source, const char* = nullptr, int = -1) const override {
    if (!source || !*source) return {};
    return QStringLiteral("\u00bb") + QString::fromUtf8(source);
  }
};

class UiTestHelper : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Grabs the item's window as drawn and saves it as <build>/artifacts/ui/<name>.png; the path or "".
  Q_INVOKABLE QString saveScreenshot(QQuickItem* item, const QString& name) {
    if (!item || !item->window()) return {};
    return QString::fromStdString(lkvtest::uiSaveScreenshot(uiGrabDrawn(item->window()), name));
  }
  Q_INVOKABLE bool acceptsInputMethod(QQuickItem* item) {
    return item && item->flags().testFlag(QQuickItem::ItemAcceptsInputMethod);
  }
  // The process-wide tooltip: the settings of the pending show timer ({} when none), firing it, and
  // the text of the tooltip window while one is shown ("" otherwise).
  Q_INVOKABLE QVariantMap toolTipTimer() {
    const QTimer* timer = UiToolTipAttached::pendingTimer();
    if (!timer) return {};
    return {{"interval", timer->interval()}, {"singleShot", timer->isSingleShot()}, {"active", timer->isActive()}};
  }
  Q_INVOKABLE void fireToolTipTimer() {
    if (QTimer* timer = UiToolTipAttached::pendingTimer()) QMetaObject::invokeMethod(timer, "timeout");
  }
  Q_INVOKABLE QString shownToolTipText() {
    const QQuickWindow* window = UiToolTipAttached::toolTipWindow();
    return window && window->isVisible() ? window->property("toolTipText").toString() : QString();
  }
  Q_INVOKABLE QObject* toolTipWindow() { return UiToolTipAttached::toolTipWindow(); }
  Q_INVOKABLE void hideToolTip() { UiToolTipAttached::hideToolTip(); }

  // A gallery picture made of cells cut from windows as drawn: startGallery(columns, rows, cell width,
  // cell height), grabCell(item, column, row) copies the item's area of its window, saveGallery(name)
  // writes the picture under build/artifacts/ui/ and returns its path.
  Q_INVOKABLE void startGallery(int columns, int rows, int cellWidth, int cellHeight) {
    gallery_ = QImage(columns * cellWidth, rows * cellHeight, QImage::Format_ARGB32);
    gallery_.fill(QColor("#1B1E38"));
    cell_ = QSize(cellWidth, cellHeight);
  }
  Q_INVOKABLE bool grabCell(QQuickItem* item, int column, int row) {
    if (!item || !item->window() || gallery_.isNull()) return false;
    const QImage shot = uiGrabDrawn(item->window());
    const qreal ratio = shot.devicePixelRatio();
    const QRectF area = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRect source(int(area.x() * ratio), int(area.y() * ratio), int(area.width() * ratio),
                       int(area.height() * ratio));
    QPainter painter(&gallery_);
    painter.drawImage(QRect(QPoint(column * cell_.width(), row * cell_.height()), source.size().boundedTo(cell_)),
                      shot, QRect(source.topLeft(), source.size().boundedTo(cell_)));
    return true;
  }
  Q_INVOKABLE QString saveGallery(const QString& name) {
    return QString::fromStdString(lkvtest::uiSaveScreenshot(gallery_, name));
  }
  // Like saveScreenshot, under build/screenshots/ with the screens a user looks at ("" in a program
  // given no such folder). Declared in every program: moc does not see where the folder is defined.
  Q_INVOKABLE QString saveUserScreenshot(QQuickItem* item, const QString& name) {
    if (!item || !item->window()) return {};
#ifdef LKV_SCREENSHOTS_DIR
    QDir().mkpath(QString::fromUtf8(LKV_SCREENSHOTS_DIR));
    const QString path = QString::fromUtf8(LKV_SCREENSHOTS_DIR) + QStringLiteral("/") + name + ".png";
    const QImage shot = uiGrabDrawn(item->window());
    return !shot.isNull() && shot.save(path) ? path : QString();
#else
    Q_UNUSED(name);
    return {};
#endif
  }
  // A window as drawn, laid over a plain backdrop so that its transparent shadow margin shows as it
  // would over another window; saved like saveScreenshot.
  Q_INVOKABLE QString saveWindowOver(QObject* window, const QString& name, const QColor& backdrop) {
    auto* quick = qobject_cast<QQuickWindow*>(window);
    if (!quick) return {};
    const QImage shot = uiGrabDrawn(quick);
    QImage picture(shot.size() + QSize(40, 40), QImage::Format_ARGB32);
    picture.fill(backdrop);
    QPainter(&picture).drawImage(QPoint(20, 20), shot);
    return QString::fromStdString(lkvtest::uiSaveScreenshot(picture, name));
  }

  // A window as a user sees it with a second window laid over it at their screen positions (a bar or
  // popup of the first), saved as <build>/screenshots/<name>.png; the path or "" (always "" in a
  // program given no such folder).
  Q_INVOKABLE QString saveScreenshotWithOverlay(QObject* window, QObject* overlay, const QString& name) {
#ifdef LKV_SCREENSHOTS_DIR
    auto* base = qobject_cast<QQuickWindow*>(window);
    auto* over = qobject_cast<QQuickWindow*>(overlay);
    if (!base || !over) return {};
    QImage picture = uiGrabDrawn(base).convertToFormat(QImage::Format_ARGB32);
    const qreal ratio = picture.devicePixelRatio();
    QImage top = uiGrabDrawn(over);
    top.setDevicePixelRatio(ratio);
    QPainter(&picture).drawImage(QPointF(over->x() - base->x(), over->y() - base->y()), top);
    QDir().mkpath(QString::fromUtf8(LKV_SCREENSHOTS_DIR));
    const QString path = QString::fromUtf8(LKV_SCREENSHOTS_DIR) + QStringLiteral("/") + name + QStringLiteral(".png");
    return picture.save(path) ? path : QString();
#else
    Q_UNUSED(window);
    Q_UNUSED(overlay);
    Q_UNUSED(name);
    return {};
#endif
  }

  // Publishes an object (a test's fake backend) on the test engine's root context, null to withdraw it.
  Q_INVOKABLE void setContextProperty(const QString& name, QObject* object) {
    if (engine_) engine_->rootContext()->setContextProperty(name, object);
  }
  // The text of the test configuration file as it is on disk now.
  Q_INVOKABLE QString confFileText() {
    QFile file(confPath_);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
  }
  // List properties, which uiBackend does not write: the comma-joined text, pending until a commit.
  Q_INVOKABLE QString confGetListString(const QString& key) {
    return QString::fromStdString(::confGetListString(key.toStdString()));
  }
  Q_INVOKABLE void confSetListString(const QString& key, const QString& value) {
    ::confSetListString(key.toStdString(), value.toStdString());
  }
  // A stand-in translation: every text that goes through qsTr or qsTranslate comes back as "»" + the
  // text, so a test can tell a translated text from one shown as written. Off again with false.
  Q_INVOKABLE void setPseudoTranslation(bool on) {
    if (on && !pseudo_) {
      pseudo_ = std::make_unique<PseudoTranslator>();
      QCoreApplication::installTranslator(pseudo_.get());
    } else if (!on && pseudo_) {
      QCoreApplication::removeTranslator(pseudo_.get());
      pseudo_.reset();
    }
    if (engine_) engine_->retranslate();
  }
  // The warnings printed from now on, kept for the test to read (still printed too); false stops keeping
  // them. Installed over the handler the test run has when called, so the run still sees each warning.
  Q_INVOKABLE void keepWarnings(bool on) {
    static QtMessageHandler previous = nullptr;
    static QStringList* kept = &warnings_;
    if (on && !previous) {
      warnings_.clear();
      previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtWarningMsg) kept->append(text);
        previous(type, context, text);
      });
    } else if (!on && previous) {
      qInstallMessageHandler(previous);
      previous = nullptr;
    }
  }
  Q_INVOKABLE QStringList keptWarnings() const { return warnings_; }
  // A failing writer for the configuration: while off, a folder holds the name of the file a commit
  // writes before it moves it over the configuration, so every commit fails as on a full disk and
  // leaves the file as it was.
  Q_INVOKABLE bool setConfWritable(bool writable) {
    const QString temp = confPath_ + QStringLiteral("-temp");
    return writable ? QDir(temp).removeRecursively() : QDir().mkpath(temp);
  }
  // The product's list of the actions by which a user saves (src/res/user_saves.list): each row's
  // words, comments and blank lines left out; empty in a program given no list.
  Q_INVOKABLE QVariantList userSaveActions() {
    QVariantList rows;
#ifdef LKV_USER_SAVES_LIST
    QFile file(QString::fromUtf8(LKV_USER_SAVES_LIST));
    if (!file.open(QIODevice::ReadOnly)) return rows;
    for (const QByteArray& line : file.readAll().split('\n')) {
      const QString text = QString::fromUtf8(line).trimmed();
      if (!text.isEmpty() && !text.startsWith('#')) rows << text.split(' ', Qt::SkipEmptyParts);
    }
#endif
    return rows;
  }
  void setEngine(QQmlEngine* engine) { engine_ = engine; }
  void setConfPath(const QString& path) { confPath_ = path; }

  // The button ids of UiSettingElementModelList::settingElements(), in its order.
  Q_INVOKABLE QStringList settingElementIds(QObject* list) {
    QStringList ids;
    if (auto* l = qobject_cast<UiSettingElementModelList*>(list))
      for (UiSettingElementModel* e : l->settingElements()) ids << e->buttonId();
    return ids;
  }

 private:
  QImage gallery_;
  QSize cell_;
  QQmlEngine* engine_ = nullptr;
  QString confPath_;
  std::unique_ptr<PseudoTranslator> pseudo_;
  QStringList warnings_;
};

class UiQmlTestSetup : public QObject {
  Q_OBJECT
 public slots:
  void applicationAvailable() {
    player_ = lkvtest::qmlTestStartPlayer(kConf);
    helper_.setConfPath(QString::fromStdString(player_.confPath));
  }
  void qmlEngineAvailable(QQmlEngine* engine) {
    lkvtest::qmlTestPublishPlayer(engine, player_);
    engine->rootContext()->setContextProperty(QStringLiteral("uiTest"), &helper_);
#ifdef LKV_QML_FAKES_DIR
    const QDir fakes(QString::fromUtf8(LKV_QML_FAKES_DIR));
    for (const QString& file : fakes.entryList({QStringLiteral("*.qml")}, QDir::Files)) {
      QQmlComponent component(engine, QUrl::fromLocalFile(fakes.filePath(file)));
      QObject* fake = component.create();
      if (!fake) qFatal("%s", qPrintable(component.errorString()));
      fake->setParent(engine);
      engine->rootContext()->setContextProperty(file.chopped(4), fake);
    }
#endif
    helper_.setEngine(engine);
  }
  void cleanupTestCase() { lkvtest::qmlTestEndPlayer(); }

 private:
  static constexpr const char* kConf =
      "lkv.locale=\"en-US\"\n"
      "lkv.instance.Pie64.fb_width=\"1280\"\n"
      "lkv.instance.Pie64.abi_list=\"x86,x64\"\n"
      "lkv.instance.Nougat64.fb_width=\"800\"\n";
  UiTestHelper helper_;
  lkvtest::QmlTestPlayer player_;
};

QUICK_TEST_MAIN_WITH_SETUP(ui_qml, UiQmlTestSetup)

#include "qml_main.moc"
