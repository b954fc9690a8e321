// The layout probe of end-to-end tests (LKV_UI_PROBE).
#include "ui/ui_probe.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include "xpl/xpl.h"

// An application-wide event filter catches the first Show of a Quick window and ties its
// frameSwapped signal to uiProbeWindow, so the layout is looked at after frames rather than on a
// timer. uiProbeWindow gathers the named items into JSON, compares them with the text kept for
// that window in g_probe, and appends a line on a difference. Hide and destruction drop the kept
// text. Until uiStartProbe has created g_probe, uiProbeWindow returns at once.
static constexpr int kLogTag = XLOG_TAG_UI;

namespace {

struct UiProbe {
  QString path;
  QHash<QQuickWindow*, QByteArray> last;  // the last items written per window
};

UiProbe* g_probe = nullptr;  // made by the first start with the variable set; GUI thread

// Opens and closes the file for each line, so a line is complete for readers on return; if opening
// fails, the line is dropped.
void uiProbeWriteLine(const QJsonObject& line) {
  QFile file(g_probe->path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return;
  file.write(QJsonDocument(line).toJson(QJsonDocument::Compact) + "\n");
}

void uiCollectItems(QQuickWindow* window, QQuickItem* item, QJsonArray& out) {
  // An invisible item hides its children too, so the walk skips the whole subtree.
  if (!item->isVisible()) return;
  if (!item->objectName().isEmpty()) {
    // This is the bounding rectangle after transforms: a 100 by 40 item scaled by 1.5 gives 150 by
    // 60.
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QPoint topLeft = window->mapToGlobal(scene.topLeft().toPoint());
    QJsonObject entry{{"name", item->objectName()},
                      {"x", topLeft.x()},
                      {"y", topLeft.y()},
                      {"w", qRound(scene.width())},
                      {"h", qRound(scene.height())}};
    // A disabled item takes no clicks: tests wait for it to be enabled.
    if (!item->isEnabled()) entry.insert(QStringLiteral("enabled"), false);
    out.append(entry);
  }
  for (QQuickItem* child : item->childItems()) uiCollectItems(window, child, out);
}

class UiProbeFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Hide) {
      // remove() returns 0 when no layout line was kept, so a repeated Hide writes nothing; a
      // later Show starts afresh.
      if (auto* window = qobject_cast<QQuickWindow*>(watched); window && g_probe->last.remove(window))
        uiProbeWriteLine(QJsonObject{{"window", window->objectName()},
                                     {"ms", QDateTime::currentMSecsSinceEpoch()},
                                     {"hidden", true}});
      return false;
    }
    if (event->type() != QEvent::Show) return false;
    auto* window = qobject_cast<QQuickWindow*>(watched);
    // The property marks a connected window, so showing it again adds no second connection.
    if (!window || window->property("lkvProbed").toBool()) return false;
    window->setProperty("lkvProbed", true);
    QPointer<QQuickWindow> guard(window);
    // frameSwapped can come from the render thread; queuing moves the work to the GUI thread, and
    // the window may be gone by then.
    QObject::connect(window, &QQuickWindow::frameSwapped, this, [guard] {
      if (guard) uiProbeWindow(guard);
    }, Qt::QueuedConnection);
    // Here the pointer serves only as a hash key; a new window at the same address must not
    // inherit the old text.
    QObject::connect(window, &QObject::destroyed, this, [window] { g_probe->last.remove(window); });
    return false;
  }
};

}  // namespace

void uiStartProbe() {
  const QByteArray path = qgetenv("LKV_UI_PROBE");
  if (g_probe || path.isEmpty() || !QCoreApplication::instance()) return;
  g_probe = new UiProbe;
  g_probe->path = QString::fromLocal8Bit(path);
  // g_probe is set before this because the filter uses it unchecked.
  QCoreApplication::instance()->installEventFilter(new UiProbeFilter(QCoreApplication::instance()));
  XLOGF_I("{}: layout lines go to {}", __func__, g_probe->path.toStdString());
}

void uiProbeWindow(QQuickWindow* window) {
  UiProbe* probe = g_probe;
  if (!probe || !window || !window->isVisible()) return;
  QJsonArray items;
  uiCollectItems(window, window->contentItem(), items);
  const QByteArray itemsText = QJsonDocument(items).toJson(QJsonDocument::Compact);
  const QPoint origin = window->mapToGlobal(QPoint(0, 0));
  // The time stays out of the key, as it would make every frame differ.
  const QByteArray key = itemsText + QByteArray::number(origin.x()) + "," + QByteArray::number(origin.y());
  if (probe->last.value(window) == key) return;
  probe->last.insert(window, key);
  const QJsonObject line{{"window", window->objectName()},
                         {"title", window->title()},
                         {"ms", QDateTime::currentMSecsSinceEpoch()},
                         {"x", origin.x()},
                         {"y", origin.y()},
                         {"w", window->width()},
                         {"h", window->height()},
                         {"items", items}};
  uiProbeWriteLine(line);
}
