// The key-mapping editor: opening over the player window, the player window's size while it is open,
// the visual items that show the controls of the active scheme, new and deleted controls, changes,
// saving and the scheme list. Every edit goes to a private working copy; the running key mapping
// gets it only when it is saved.
#include "kmm/kmm_editor.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QMetaObject>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickImageProvider>
#include <QScreen>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <filesystem>
#include <optional>
#include <system_error>

#include "conf/conf.h"
#include "appc/appc.h"
#include "imap/imap.h"
#include "kmm/kmm_internal.h"
#include "kmm/kmm_overlay.h"
#include "ui/ui.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_KMM;

namespace {

using KmmLock = std::lock_guard<std::recursive_mutex>;

// The side panel's share of the screen to the right of the player window (the panel is 260 wide and
// covers the player's 34-pixel side bar and frame).
constexpr double kPanelRoom = 226.0;
constexpr int kFrame = 34;

// Visual item types and their QML files; the first fourteen show controls (by class), the others are
// the secondary items visual items ask for.
struct KmmEditorComponentFile {
  const char* type;
  const char* url;
};
constexpr KmmEditorComponentFile kComponentFiles[] = {
    {"Tap", "qrc:/KmmEditorTap.qml"},
    {"TapRepeat", "qrc:/KmmEditorTapRepeat.qml"},
    {"Dpad", "qrc:/KmmEditorDpad.qml"},
    {"Pan", "qrc:/KmmEditorPan.qml"},
    {"Zoom", "qrc:/KmmEditorZoom.qml"},
    {"MOBADpad", "qrc:/KmmEditorMobaDpad.qml"},
    {"MOBASkill", "qrc:/KmmEditorMobaSkill.qml"},
    {"Rotate", "qrc:/KmmEditorRotate.qml"},
    {"Tilt", "qrc:/KmmEditorTilt.qml"},
    {"FreeLook", "qrc:/KmmEditorFreeLook.qml"},
    {"Scroll", "qrc:/KmmEditorScroll.qml"},
    {"Swipe", "qrc:/KmmEditorSwipe.qml"},
    {"EdgeScroll", "qrc:/KmmEditorEdgeScroll.qml"},
    {"Script", "qrc:/KmmEditorScript.qml"},
    {"MOBAHero", "qrc:/KmmEditorMobaHero.qml"},
    {"PanLookAround", "qrc:/KmmEditorPanLookAround.qml"},
    {"PanShoot", "qrc:/KmmEditorPanShoot.qml"},
    {"MOBACancel", "qrc:/KmmEditorMobaDpadCancel.qml"},
    {"MOBASkillCancel", "qrc:/KmmEditorMobaSkillCancel.qml"},
};
constexpr const char* kSecondaryTypes[] = {"MOBAHero", "PanLookAround", "PanShoot", "MOBACancel", "MOBASkillCancel"};
constexpr const char* kSwipeSlotProperty[] = {"pKmmControlUp", "pKmmControlDown", "pKmmControlLeft",
                                              "pKmmControlRight"};

KmmPlayerHooks& kmmHooks() {
  static KmmPlayerHooks* hooks = new KmmPlayerHooks();
  return *hooks;
}

// Calls a hook, or logs that the player gave none.
template <class R, class... A>
R kmmCallHook(const std::function<R(A...)>& hook, const char* name, R fallback, A... args) {
  if (hook) return hook(args...);
  XLOGF_W("kmm editor: the player gave no {} hook", name);
  return fallback;
}
template <class... A>
void kmmCallHook(const std::function<void(A...)>& hook, const char* name, A... args) {
  if (hook) {
    hook(args...);
    return;
  }
  XLOGF_W("kmm editor: the player gave no {} hook", name);
}

// The still picture of the render area, served to the canvas as "image://kmmEditorGrab/<n>".
class KmmEditorGrabProvider : public QQuickImageProvider {
 public:
  KmmEditorGrabProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
  QImage requestImage(const QString&, QSize* size, const QSize&) override {
    if (size) *size = image.size();
    return image;
  }
  QImage image;
};

void kmmLoadControlProp(QQuickItem* item) {
  kmmCallQml(item, "fLoadControlProp", QVariant(kmmEditorCtx().gamepadTabSelected), true);
}

// The type name of a control ("Tap", "MOBASkill"); "" for the leaves without properties.
QString kmmControlTypeName(const KmmControl* control) {
  const QString name = QString::fromLatin1(control->metaObject()->className());
  return name.startsWith(QLatin1String("KmmControl")) ? name.mid(10) : QString();
}

QQmlComponent* kmmComponentOf(const QString& type) {
  auto& components = kmmEditorCtx().components;
  const auto found = components.find(type);
  return found == components.end() ? nullptr : found->second;
}

// Makes an item of a component with its controls set before its bindings run; null when it fails.
QQuickItem* kmmMakeItem(QQmlComponent* component, const QVariantMap& controls) {
  if (!component) return nullptr;
  QObject* object = component->beginCreate(uiGetQmlEngine()->rootContext());
  auto* item = qobject_cast<QQuickItem*>(object);
  if (!item) {
    XLOGF_W("kmm editor: no item of {}: {}", component->url().toString().toStdString(),
            component->errorString().toStdString());
    if (object) component->completeCreate();
    delete object;
    return nullptr;
  }
  for (auto it = controls.cbegin(); it != controls.cend(); ++it) item->setProperty(it.key().toLatin1().constData(), it.value());
  component->completeCreate();
  return item;
}

// Puts an item on the editor window and shows it.
void kmmShowItem(QQuickItem* item) {
  KmmEditorContext& e = kmmEditorCtx();
  if (!item || !e.editorWindow) return;
  item->setParentItem(e.editorWindow->contentItem());
  item->setParent(e.editorWindow);
  item->setVisible(true);
}

void kmmDropItem(QQuickItem* item) {
  if (!item) return;
  item->setVisible(false);
  item->deleteLater();
}

QVariant kmmControlVariant(QObject* control) { return QVariant::fromValue(control); }

// The active scheme of the working copy, or null.
KmmScheme* kmmWorkingScheme() {
  KmmCfg& cfg = kmmEditorCtx().workingCfg;
  return cfg.activeSchemeIndex == -1 ? nullptr : &kmmCfgActiveScheme(cfg);
}

void kmmClearFocus() {
  KmmEditorContext& e = kmmEditorCtx();
  e.focusedItem = nullptr;
  e.focusedWindow = nullptr;
}

// The render area as it stands on the screen, for the canvas, when no compositing manager lets the
// game show through the editor window.
void kmmEditorGrabRenderArea() {
  KmmEditorContext& e = kmmEditorCtx();
  if (!e.editorWindow || !e.grabProvider) return;
  if (kmmOverlayHasCompositor()) {
    e.editorWindow->setProperty("pStillGrab", QString());
    return;
  }
  const UiWindowRect r = kmmEditorRenderScreenRect();
  QScreen* screen = e.playerWindow ? e.playerWindow->screen() : QGuiApplication::primaryScreen();
  const int w = r.right - r.left, h = r.bottom - r.top;
  if (!screen || w <= 0 || h <= 0) {
    XLOGF_W("{}: no render area to grab ({}x{})", __func__, w, h);
    return;
  }
  // The rectangle is in physical pixels, the grab in the screen's logical ones.
  const double dpr = screen->devicePixelRatio();
  const QRect logical = QRect(int(r.left / dpr), int(r.top / dpr), int(w / dpr), int(h / dpr));
  static_cast<KmmEditorGrabProvider*>(e.grabProvider)->image =
      screen->grabWindow(0, logical.x() - screen->geometry().x(), logical.y() - screen->geometry().y(), logical.width(),
                         logical.height())
          .toImage();
  e.editorWindow->setProperty("pStillGrab", QStringLiteral("image://kmmEditorGrab/%1").arg(++e.grabCount));
}

}  // namespace

void kmmCallQml(QObject* object, const char* function, const QVariant& argument, bool withArgument) {
  if (!object) return;
  const bool ok = withArgument ? QMetaObject::invokeMethod(object, function, Q_ARG(QVariant, argument))
                               : QMetaObject::invokeMethod(object, function);
  if (!ok) XLOGF_W("kmm editor: {} of {} not called", function, object->metaObject()->className());
}

UiWindowRect kmmEditorRenderScreenRect() {
  return kmmCallHook(kmmHooks().renderScreenRect, "renderScreenRect", UiWindowRect{});
}

KmmEditorContext& kmmEditorCtx() {
  static KmmEditorContext* context = new KmmEditorContext();  // never freed, like the components
  return *context;
}

void kmmSetPlayerHooks(KmmPlayerHooks hooks) { kmmHooks() = std::move(hooks); }

void kmmRunAfterFirstFrame(std::function<void()> fn) {
  if (const auto& hook = kmmHooks().runAfterFirstFrame) {
    hook(std::move(fn));
    return;
  }
  if (QCoreApplication* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

// ---- Scheme list

bool kmmSchemeNameLess(const QString& a, const QString& b) {
  const QString x = a.trimmed().toLower(), y = b.trimmed().toLower();
  if (x.startsWith(y)) return false;
  if (y.startsWith(x)) return true;
  return x < y;
}

void kmmArrangeSchemes(KmmCfg& cfg) {
  // The scheme in use is followed by identity: with two schemes marked selected (a file written by
  // hand, an older version) the first selected in the new order could be another one.
  const KmmScheme* active = cfg.activeSchemeIndex == -1 ? nullptr : &kmmCfgActiveScheme(cfg);
  // Nodes are moved, never the schemes in them, so `active` stays valid.
  std::list<KmmScheme>& schemes = cfg.ControlSchemes;
  schemes.sort([](const KmmScheme& a, const KmmScheme& b) { return kmmSchemeNameLess(a.Name, b.Name); });
  auto insertAt = schemes.begin();
  for (auto it = schemes.begin(); it != schemes.end();) {
    const auto next = std::next(it);
    if (it->BuiltIn) {
      if (it == insertAt)
        ++insertAt;
      else
        schemes.splice(insertAt, schemes, it);
    }
    it = next;
  }
  int32_t position = 0;
  int32_t firstSelected = -1;
  for (KmmScheme& scheme : cfg.ControlSchemes) {
    if (active) {
      // One scheme selected: the file's reader makes the last selected one active.
      scheme.Selected = &scheme == active;
      if (scheme.Selected) cfg.activeSchemeIndex = position;
    } else if (scheme.Selected && firstSelected == -1) {
      firstSelected = position;
    }
    ++position;
  }
  if (!active && firstSelected != -1) cfg.activeSchemeIndex = firstSelected;
}

QVariantList kmmSchemeListInfo(KmmCfg& cfg) {
  QStringList names;
  int builtIn = 0;
  QString selected;
  bool anySelected = false;
  for (const KmmScheme& scheme : cfg.ControlSchemes) {
    if (!names.contains(scheme.Name)) names.append(scheme.Name);
    if (scheme.BuiltIn) ++builtIn;
    if (scheme.Selected) {
      selected = scheme.Name;
      anySelected = true;
    }
  }
  int index = -1;
  if (anySelected) {
    index = int(names.indexOf(selected));
  } else if (!cfg.ControlSchemes.empty()) {
    cfg.ControlSchemes.front().Selected = true;
    index = 0;
  }
  return {index, names, builtIn};
}

QVariantList kmmGetEditorSchemes() { return kmmSchemeListInfo(kmmEditorCtx().workingCfg); }

// ---- Components

void kmmEditorCreateComponents(QQuickWindow* playerWindow) {
  KmmEditorContext& e = kmmEditorCtx();
  if (playerWindow) e.playerWindow = playerWindow;
  if (!e.components.empty()) return;  // made once for the process
  QQmlApplicationEngine* engine = uiGetQmlEngine();
  if (!engine) {
    XLOG_W("kmmEditorCreateComponents: no QML engine, no editor items");
    return;
  }
  for (const KmmEditorComponentFile& f : kComponentFiles) {
    const QString url = QString::fromLatin1(f.url);
    // Types whose view is not made yet keep their controls in the scheme without an item.
    QQmlComponent* component = nullptr;
    if (QFile::exists(url.mid(3))) {
      component = new QQmlComponent(engine, QUrl(url), QQmlComponent::PreferSynchronous);
      if (component->isError())
        XLOGF_E("kmmEditorCreateComponents: {}: {}", f.url, component->errorString().toStdString());
    }
    e.components[QString::fromLatin1(f.type)] = component;
  }
  e.grabProvider = new KmmEditorGrabProvider();
  engine->addImageProvider(QStringLiteral("kmmEditorGrab"), e.grabProvider);
}

// ---- Open, size, close

double kmmEditorContentRatio(const QRect& player) {
  // The game picture's own aspect: the window's may be off it for a while (a resize by the window
  // manager, a drag of an edge), and sizing by it would stretch the picture for good. The player's
  // answer is turned already when the display turns, before the window and the input mapping follow.
  if (const std::function<double()>& hook = kmmHooks().contentAspectRatio) {
    const double ratio = hook();
    if (ratio > 0) return ratio;
  }
  ImapContext& c = *imapCtx();
  std::lock_guard<std::recursive_mutex> lock(c.imapLock);
  if (c.fbWidth > 0 && c.fbHeight > 0) return imapAspectRatio();
  return double(player.width() - kFrame) / double(player.height() - kFrame);
}

KmmEditorGeometry kmmEditorComputeWindowSize(const QRect& available, const QRect& player, const QRect& restore,
                                            bool keepRestoreHeight, double ratio) {
  const double sx = available.x(), sy = available.y(), sw = available.width(), sh = available.height();
  if (!(ratio > 0)) ratio = double(player.width() - kFrame) / double(player.height() - kFrame);
  double w = sw - kPanelRoom;
  double h = uiMapWindowToGuest(w, 1, 33, 33, 1, ratio);
  if (h > sh) {
    h = sh;
    w = uiMapGuestToWindow(sh, 1, 33, 33, 1, ratio);
  }
  XLOGF_I("PLR x:Y= {}:{} width:height: {}:{}", player.x(), player.y(), w, h);
  const double x = std::min(std::max(double(player.x()), sx), sx + sw - (w + kPanelRoom));
  const double y = std::min(std::max(double(player.y()), sy), sy + sh - h);
  XLOGF_I("PLR-> recalculate x:Y= {}:{} width:height: {}:{}", x, y, w, h);
  KmmEditorGeometry g;
  if (!keepRestoreHeight) {
    g.restore = player;
  } else {
    const int w0 = int(uiMapGuestToWindow(restore.height(), 1, 33, 33, 1, ratio));
    g.restore = QRect(restore.x() + (restore.width() - w0) / 2, restore.y(), w0, restore.height());
  }
  g.player = QRect(int(x), int(y), int(w), int(h));
  return g;
}

void kmmEditorSetWindowSize(bool keepRestoreHeight) {
  KmmEditorContext& e = kmmEditorCtx();
  if (!e.playerWindow) return;
  QScreen* screen = e.playerWindow->screen();
  const QRect player = e.playerWindow->geometry();
  // Without a screen or a content to keep the aspect of, the player window stays as it is.
  if (!screen || player.width() <= kFrame || player.height() <= kFrame) {
    XLOGF_W("{}: no screen or no content ({}x{}), geometry kept", __func__, player.width(), player.height());
    return;
  }
  const QRect available = screen->availableGeometry();
  XLOGF_I("screen {} x:Y= {}:{} width:height: {}:{}", screen->name().toStdString(), available.x(), available.y(),
          available.width(), available.height());
  const KmmEditorGeometry g =
      kmmEditorComputeWindowSize(available, player, e.restoreGeometry, keepRestoreHeight, kmmEditorContentRatio(player));
  e.restoreGeometry = g.restore;
  kmmCallHook(kmmHooks().setMainWindowGeometry, "setMainWindowGeometry", g.player.x(), g.player.y(), g.player.width(),
              g.player.height());
}

// The window manager's close of the editor (its close button, Alt+F4) asks about unsaved edits as the
// editor's own x does. The close is held back before the window sees it: once a window has the close
// event it reports itself closed, and its owner lets it go. The editor's question closes it again
// after the answer, and a close without unsaved edits goes through.
namespace {

class KmmEditorCloseGuard : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Close) return false;
    if (!watched->property("pEnableSave").toBool() || watched->property("pCloseAnswered").toBool()) return false;
    event->ignore();
    QMetaObject::invokeMethod(watched, "fRequestClose", Qt::QueuedConnection);
    return true;
  }
};

}  // namespace

void kmmEditorStart(bool first, bool keepWorkingCfg) {
  KmmEditorContext& e = kmmEditorCtx();
  if (e.editorWindow) kmmCallQml(e.editorWindow, "fDestroyChildWindows");
  kmmOverlayToggleVisibility(false, false);
  if (!keepWorkingCfg) e.workingCfg = kmmGetSavedCfg();
  KmmCfg& cfg = e.workingCfg;
  if (cfg.activeSchemeIndex == -1 && !cfg.ControlSchemes.empty()) {
    cfg.ControlSchemes.front().Selected = true;
    cfg.activeSchemeIndex = 0;
  }
  kmmArrangeSchemes(cfg);
  e.editorWindow = e.playerWindow
                       ? e.playerWindow->findChild<QQuickWindow*>(QStringLiteral("controlsEditorWin"), Qt::FindChildrenRecursively)
                       : nullptr;
  if (!e.editorWindow) {
    XLOG_E("kmmEditorStart: no editor window, the editor does not open");
    return;
  }
  if (!e.editorWindow->property("kmmCloseGuard").toBool()) {
    e.editorWindow->setProperty("kmmCloseGuard", true);
    e.editorWindow->installEventFilter(new KmmEditorCloseGuard(e.editorWindow));
  }
  if (first) {
    e.wasMaximized = kmmCallHook(kmmHooks().restoreFromMaximized, "restoreFromMaximized", false);
    // Grabbed before the player window changes and before the editor covers it.
    kmmEditorGrabRenderArea();
    kmmEditorSetWindowSize(false);
    e.gamepadTabSelected = kmmIsGamepadConnected();
  }
  kmmEditorUpdateResetEnabled();
  kmmEditorLoadVisualItems();
  kmmClearFocus();
}

void kmmEditorRelayoutWindow() {
  KmmEditorContext& e = kmmEditorCtx();
  if (!e.editorWindow) return;
  kmmEditorSetWindowSize(true);
  kmmCallQml(e.editorWindow, "fRelayoutWindow");
  if (!kmmOverlayHasCompositor() && e.editorWindow->isVisible()) {
    // The picture below the editor changed (orientation): the editor steps aside for the grab.
    e.editorWindow->hide();
    // The sync runs posted events, among them the window's own deletion when the player is stopping:
    // the window may be gone after it.
    QGuiApplication::sync();
    if (!e.editorWindow) return;
    kmmEditorGrabRenderArea();
    if (!e.editorWindow) return;
    e.editorWindow->show();
  }
  kmmEditorRefreshVisualItems();
}

void kmmEditorClose() {
  KmmEditorContext& e = kmmEditorCtx();
  if (!e.editorWindow) return;
  // The script editor goes with the editor (it gives the editor window back first).
  if (e.scriptEditorWindow) e.scriptEditorWindow->close();
  if (e.pointerTooltip || e.pickSurface) kmmEditorSetVisibility(true);
  e.editorWindow->hide();
  // Closed by the player (its main window hides) the window sees no close: it gives the player's
  // shortcuts back here.
  QMetaObject::invokeMethod(e.editorWindow, "releaseShortcuts");
  kmmEditorDeleteVisualItems();
  e.gamepadTabSelected = false;
  kmmClearFocus();
  const QRect& r = e.restoreGeometry;
  kmmCallHook(kmmHooks().setMainWindowGeometry, "setMainWindowGeometry", r.x(), r.y(), r.width(), r.height());
  kmmCallHook(kmmHooks().adsEditorWindowClosed, "adsEditorWindowClosed");
  if (e.wasMaximized) kmmCallHook(kmmHooks().showMaximized, "showMaximized");
  if (confGetBool("lkv.key_controls_overlay_enabled")) kmmOverlayToggleVisibility(true, false);
  e.editorWindow = nullptr;
  kmmSetEditing(false);
}

// ---- Visual items

int kmmSwipeSlotOf(double x1, double y1, double x2, double y2) {
  const double d = std::round((x1 - x2) * 100) / 100;
  if (d == 0) return y1 - y2 > 0 ? 0 : 1;
  return d > 0 ? 2 : 3;
}

void kmmEditorLoadVisualItems() {
  KmmEditorContext& e = kmmEditorCtx();
  kmmSetEditing(!e.gamepadTabSelected);
  kmmEditorDeleteVisualItems();
  KmmScheme* scheme = kmmWorkingScheme();
  if (!scheme) return;
  for (const auto& owned : scheme->GameControls) {
    KmmControl* control = owned.get();
    if (auto* swipe = dynamic_cast<KmmControlSwipe*>(control)) {
      const ImapControlSwipe& d = swipe->control;
      auto& group = e.swipeGroups.try_emplace({d.X1, d.Y1}).first->second;
      group[size_t(kmmSwipeSlotOf(d.X1, d.Y1, d.X2, d.Y2))] = swipe;
      continue;
    }
    const QString type = kmmControlTypeName(control);
    if (type.isEmpty() || std::find(std::begin(kSecondaryTypes), std::end(kSecondaryTypes), type) != std::end(kSecondaryTypes))
      continue;
    QQuickItem* item = kmmMakeItem(kmmComponentOf(type), {{QStringLiteral("pKmmControl"), kmmControlVariant(control)}});
    if (!item) continue;
    kmmLoadControlProp(item);
    kmmShowItem(item);
    e.visualItems.insert(control, item);
  }
  for (auto& [start, group] : e.swipeGroups) {
    QVariantMap controls;
    for (size_t k = 0; k < group.size(); ++k)
      if (group[k]) controls[QString::fromLatin1(kSwipeSlotProperty[k])] = kmmControlVariant(group[k]);
    QQuickItem* item = kmmMakeItem(kmmComponentOf(QStringLiteral("Swipe")), controls);
    if (!item) continue;
    for (KmmControlSwipe* control : group)
      if (control) e.visualItems.insert(control, item);
    kmmLoadControlProp(item);
    kmmShowItem(item);
  }
  e.swipeGroups.clear();
}

void kmmEditorDeleteVisualItems() {
  KmmEditorContext& e = kmmEditorCtx();
  QSet<QQuickItem*> items;
  for (const QPointer<QQuickItem>& item : e.visualItems) items.insert(item.data());
  for (const QPointer<QQuickItem>& item : e.extraItems) items.insert(item.data());
  for (QQuickItem* item : items) kmmDropItem(item);
  e.visualItems.clear();
  e.extraItems.clear();
}

void kmmEditorRefreshVisualItems() {
  KmmEditorContext& e = kmmEditorCtx();
  // A Swipe group's item stands under each of its controls: it loads once.
  QList<QQuickItem*> done;
  for (const QPointer<QQuickItem>& item : e.visualItems) {
    if (!item || done.contains(item.data())) continue;
    done.append(item.data());
    kmmLoadControlProp(item);
  }
  for (const QPointer<QQuickItem>& item : e.extraItems)
    if (item) kmmLoadControlProp(item);
}

QQuickItem* kmmEditorCreateVisualItem(const QString& type, const QVariant& control) {
  if (std::find(std::begin(kSecondaryTypes), std::end(kSecondaryTypes), type) == std::end(kSecondaryTypes)) return nullptr;
  QQuickItem* item = kmmMakeItem(kmmComponentOf(type), {{QStringLiteral("pKmmControl"), control}});
  if (!item) return nullptr;
  kmmLoadControlProp(item);
  kmmShowItem(item);
  kmmEditorCtx().extraItems.emplace_back(item);
  return item;
}

void kmmEditorDeleteVisualItem(QQuickItem* item) {
  KmmEditorContext& e = kmmEditorCtx();
  const auto found = std::find(e.extraItems.begin(), e.extraItems.end(), QPointer<QQuickItem>(item));
  if (item && found != e.extraItems.end()) {
    kmmDropItem(item);
    e.extraItems.erase(found);
  }
  kmmClearFocus();
}

// ---- New and deleted controls

void kmmEditorGetNewControl(QQuickItem* visualItem, const QString& type) {
  KmmEditorContext& e = kmmEditorCtx();
  const bool swipe = type.startsWith(QLatin1String("Swipe"));
  std::unique_ptr<KmmControl> made = KmmControl::createDefault(swipe ? "Swipe" : type.toStdString());
  if (!made) {
    XLOGF_W("{}: no control of type \"{}\"", __func__, type.toStdString());
    return;
  }
  KmmCfg& cfg = e.workingCfg;
  if (cfg.activeSchemeIndex == -1) {
    KmmScheme scheme;
    scheme.Name = QCoreApplication::translate("QObject", "Custom");
    scheme.Selected = true;
    cfg.ControlSchemes.push_back(std::move(scheme));
    cfg.activeSchemeIndex = int32_t(cfg.ControlSchemes.size() - 1);
    const QVariantList info = kmmSchemeListInfo(cfg);
    if (e.editorWindow &&
        !QMetaObject::invokeMethod(e.editorWindow, "fSetModelAndIndex", Q_ARG(QVariant, info[1]), Q_ARG(QVariant, info[0]),
                                   Q_ARG(QVariant, info[2])))
      XLOG_W("kmmEditorGetNewControl: fSetModelAndIndex not called");
  }
  KmmControl* control = made.get();
  kmmCfgActiveScheme(cfg).GameControls.push_back(std::move(made));
  kmmEditorSetDirty();
  if (!visualItem) return;
  e.visualItems.insert(control, visualItem);
  static const QStringList swipeTypes = {QStringLiteral("SwipeUp"), QStringLiteral("SwipeDown"), QStringLiteral("SwipeLeft"),
                                         QStringLiteral("SwipeRight")};
  const int slot = int(swipeTypes.indexOf(type));
  if (slot >= 0) {
    visualItem->setProperty(kSwipeSlotProperty[slot], kmmControlVariant(control));
  } else {
    visualItem->setProperty("pKmmControl", kmmControlVariant(control));
    kmmLoadControlProp(visualItem);
  }
  kmmShowItem(visualItem);
}

namespace {

// Takes a control out of the working copy's active scheme with its item.
void kmmEditorRemoveControl(KmmControl* control) {
  KmmEditorContext& e = kmmEditorCtx();
  const auto found = e.visualItems.find(control);
  if (found != e.visualItems.end()) {
    QPointer<QQuickItem> item = found.value();
    e.visualItems.erase(found);
    // A Swipe group's item stays while another of its controls is shown by it.
    bool shared = false;
    for (const QPointer<QQuickItem>& other : e.visualItems) shared = shared || other == item;
    if (!shared) kmmDropItem(item);
  }
  if (KmmScheme* scheme = kmmWorkingScheme()) {
    auto& controls = scheme->GameControls;
    const auto it = std::find_if(controls.begin(), controls.end(), [control](const auto& c) { return c.get() == control; });
    if (it != controls.end()) controls.erase(it);
  }
}

// A Tap a click on the canvas made and no key was given: the click was a stray one, and a Tap that
// nothing presses is not saved.
void kmmEditorDropUnboundClickTaps() {
  KmmEditorContext& e = kmmEditorCtx();
  std::vector<KmmControl*> unbound;
  for (auto it = e.visualItems.cbegin(); it != e.visualItems.cend(); ++it) {
    const auto* tap = dynamic_cast<const KmmControlTap*>(it.key());
    const QStringList keys = tap ? tap->key() : QStringList();
    if (tap && it.value() && it.value()->property("pRemoveIfEmpty").toBool() &&
        std::all_of(keys.cbegin(), keys.cend(), [](const QString& k) { return k.isEmpty(); }))
      unbound.push_back(it.key());
  }
  for (KmmControl* control : unbound) kmmEditorRemoveControl(control);
}

}  // namespace

void kmmEditorDeleteControl(QObject* object) {
  if (auto* control = dynamic_cast<KmmControl*>(object)) kmmEditorRemoveControl(control);
  kmmEditorSetDirty();
  kmmClearFocus();
}

// ---- Changes and saving

void kmmEditorSetDirty() {
  KmmEditorContext& e = kmmEditorCtx();
  if (!e.editorWindow) return;
  KmmScheme* active = kmmWorkingScheme();
  if (active && active->BuiltIn) {
    // The provider's scheme is copied out of the runtime under its locks; the editor works on the copy
    // with no lock held.
    std::optional<KmmScheme> provider;
    {
      KmmContext& k = kmmCtx();
      KmmLock lock(k.lock);
      ImapLockGuard imapLock(imapCtx()->imapLock);
      for (const KmmScheme& s : k.currentCfg.ControlSchemes) {
        if (s.BuiltIn && s.Name == active->Name) {
          provider.emplace(s);
          break;
        }
      }
    }
    if (provider) {
      provider->BuiltIn = true;
      provider->Selected = false;
      e.workingCfg.ControlSchemes.push_back(std::move(*provider));
    }
    active->BuiltIn = false;
  }
  e.editorWindow->setProperty("pEnableSave", true);
  kmmEditorUpdateResetEnabled();
}

void kmmEditorEnableSave() {
  KmmEditorContext& e = kmmEditorCtx();
  if (e.editorWindow) e.editorWindow->setProperty("pEnableSave", true);
  kmmEditorUpdateResetEnabled();
}

void kmmEditorUpdateResetEnabled() {
  KmmEditorContext& e = kmmEditorCtx();
  const KmmScheme* active = kmmWorkingScheme();
  bool enable = false;
  if (active && !active->BuiltIn) {
    KmmContext& k = kmmCtx();
    KmmLock lock(k.lock);
    const auto same = std::count_if(k.currentCfg.ControlSchemes.begin(), k.currentCfg.ControlSchemes.end(),
                                    [active](const KmmScheme& s) { return s.Name == active->Name; });
    enable = same == 2;
  }
  if (e.editorWindow) e.editorWindow->setProperty("pEnableReset", enable);
}

QString kmmKeptAsideText(const std::string& keptAs) {
  return QCoreApplication::translate("QObject",
                                     "The saved control schemes could not be read and were kept as %1; a new file was saved.")
      .arg(QString::fromStdString(std::filesystem::path(keptAs).filename().string()));
}

bool kmmEditorSaveAndReload() {
  const bool saved = kmmEditorSave();
  // Unsaved, the changes stay in the editor (the game stays on the file) for the next Save.
  kmmEditorStart(false, !saved);
  return saved;
}

bool kmmEditorResetAndReload() {
  KmmEditorContext& e = kmmEditorCtx();
  kmmEditorDeleteVisualItems();
  KmmCfg& cfg = e.workingCfg;
  if (cfg.activeSchemeIndex != -1) {
    const QString name = kmmCfgActiveScheme(cfg).Name;
    int32_t provider = -1;
    int32_t position = 0;
    for (auto it = cfg.ControlSchemes.begin(); it != cfg.ControlSchemes.end();) {
      if (it->Name != name) {
        ++it;
        ++position;
      } else if (it->BuiltIn) {
        it->Selected = true;
        provider = position;
        ++it;
        ++position;
      } else {
        it = cfg.ControlSchemes.erase(it);
      }
    }
    // A user scheme without a provider's namesake is gone: the first scheme takes its place.
    if (provider == -1 && !cfg.ControlSchemes.empty()) {
      for (KmmScheme& scheme : cfg.ControlSchemes) scheme.Selected = false;
      cfg.ControlSchemes.front().Selected = true;
      provider = 0;
    }
    cfg.activeSchemeIndex = provider;
  }
  const bool saved = kmmSetActiveCfg(cfg, true) != kKmmNotSaved;
  if (!saved) XLOG_E("kmmEditorResetAndReload: the reset schemes could not be saved");
  kmmEditorStart(false, !saved);
  return saved;
}

// ---- The provider's schemes from the cloud

namespace {

QString kmmCloudErrorText() {
  return QCoreApplication::translate("QObject", "An unexpected error has occurred while updating controls.");
}

void kmmEditorToast(const QString& message) {
  QQuickWindow* window = kmmEditorCtx().editorWindow;
  if (window && !QMetaObject::invokeMethod(window, "fShowErrorMessageToast", Q_ARG(QVariant, QVariant(message))))
    XLOG_W("kmm editor: fShowErrorMessageToast not called");
}

// Runs `call` on the GUI thread later; nothing waits for it.
void kmmPostToGui(std::function<void()> call) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) {
    XLOG_W("kmm editor: no GUI thread, the cloud's reply is dropped");
    return;
  }
  QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
}

}  // namespace

bool kmmEditorSave() {
  kmmEditorDropUnboundClickTaps();
  std::string keptAside;
  if (kmmSetActiveCfg(kmmEditorCtx().workingCfg, true, &keptAside) == kKmmNotSaved) {
    XLOG_E("kmmEditorSave: the schemes could not be saved");
    return false;
  }
  if (!keptAside.empty()) kmmEditorToast(kmmKeptAsideText(keptAside));
  if (const std::vector<std::string> copies = kmmTakeMergedCopies(); !copies.empty()) {
    QStringList names;
    for (const std::string& name : copies) names << QString::fromStdString(name);
    XLOGF_W("kmmEditorSave: another instance changed the same schemes; its versions are kept as {}",
            names.join(", ").toStdString());
    // After the window's own word on the save.
    kmmPostToGui([text = QCoreApplication::translate(
                      "QObject", "Another instance changed the same scheme meanwhile; its version was kept as %1.")
                      .arg(names.join(", "))] { kmmEditorToast(text); });
  }
  return true;
}

void kmmOnUpdateCfgClicked() {
  const std::string package = kmmEditorCtx().workingCfg.package;
  if (!appcIsValidPackageName(package)) {
    XLOGF_W("{}: package \"{}\" refused, not sent", __func__, package);
    kmmEditorToast(kmmCloudErrorText());
    return;
  }
  XLOGF_I("{}: package={}", __func__, package);
  // Last update 0: whatever file the cloud holds is newer.
  kmmRequestCfg(package, 0, [package](int status, const QByteArray& data) { kmmOnCloudCfgReply(package, status, data); });
}

void kmmOnCloudCfgReply(const std::string& package, int status, const QByteArray& data) {
  if (status == -1) {
    kmmPostToGui([] { kmmEditorToast(kmmCloudErrorText()); });
    return;
  }
  // A status other than 0 means the cloud has no file for the package.
  kmmPostToGui([package, data = status == 0 ? data : QByteArray()] { kmmUpdateUiOnCfgUpdate(data, package); });
}

void kmmUpdateUiOnCfgUpdate(const QByteArray& data, const std::string& package) {
  KmmEditorContext& e = kmmEditorCtx();
  QString message;
  if (data.isEmpty()) {
    message = QCoreApplication::translate("QObject", "There are currently no control schemes available for this app.");
  } else {
    std::optional<KmmCfg> cloudCfg;
    try {
      cloudCfg.emplace(kmmCfgFromCloudData(package, data));
    } catch (const std::exception& ex) {
      XLOGF_E("{}: failed to parse cloud cfg data: data {}, exc {}", __func__, kmmCloudDataForLog(data), ex.what());
    }
    if (!cloudCfg || kmmMergeAndSetActiveCfg(std::move(*cloudCfg), package, true) != 0) {
      message = kmmCloudErrorText();
    } else {
      message = QCoreApplication::translate("QObject", "CFG has been updated");
      if (e.editorWindow) {
        kmmEditorStart(false);
        kmmCallQml(e.editorWindow, "fReinitWindow");
      }
    }
  }
  XLOGF_I("{}: package {}: {}", __func__, package, message.toStdString());
  kmmEditorToast(message);
}

// ---- The users' folder

void kmmOpenUserFilesFolder() {
  const std::filesystem::path folder = kmmUserFilesFolder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const QString path = QDir::cleanPath(QString::fromStdString(folder.string()));
  // The user clicked for it: a folder that cannot be shown is said in the editor, with its path.
  const auto failed = [&path] {
    kmmEditorToast(QCoreApplication::translate("QObject", "The folder %1 could not be opened.").arg(QDir::toNativeSeparators(path)));
  };
  if (ec || !std::filesystem::is_directory(folder, ec)) {
    XLOGF_W("{}: folder {} not made: {}", __func__, folder.string(), ec ? ec.message() : "not a folder");
    failed();
    return;
  }
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
    XLOGF_W("{}: {} not opened", __func__, path.toStdString());
    failed();
  }
}

// ---- Keyboard or gamepad bindings

bool kmmEditorGetGamepadTabSelected() { return kmmEditorCtx().gamepadTabSelected; }

void kmmEditorSetGamepadTabSelected(bool selected) {
  // The first switch to the gamepad bindings is remembered: their introduction has been seen.
  static constexpr char kOnboarding[] = "lkv.gamepad_editing_onboarding_done";
  if (selected && !kmmEditorCtx().gamepadTabSelected && !confGetBool(kOnboarding)) {
    confSetBool(kOnboarding, true);
    confCommitKeys({kOnboarding});
  }
  kmmEditorCtx().gamepadTabSelected = selected;
  kmmEditorRefreshVisualItems();
  kmmSetEditing(!selected);
}
