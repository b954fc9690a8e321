// The player's message dialogs. plrShowDialog turns a PlrDialogParams record into the framework's
// message dialog on the main thread and runs the record's callbacks from the window's signals;
// plrShowGrmDialog builds the dialog of a game-requirement rule: a message dialog, or the app-image
// preference window when a button would change the Android image or upgrade the engine.
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QMetaObject>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QThread>
#include <QUrl>

#include <memory>
#include <mutex>
#include <map>
#include <utility>

#include "appc/appc.h"
#include "cld/cld.h"
#include "conf/conf.h"
#include "grm/grm.h"
#include "plr/plr.h"
#include "plr/apps/plr_actions.h"
#include "ui/ui.h"
#include "ui/ui_types.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

using PlrDialogRecord = std::shared_ptr<const PlrDialogParams>;

// No screen a user could see a dialog on: the offscreen platform of tests and tools. Such a dialog is
// logged and handled as if the user had closed it, as while the player is hidden.
bool plrIsScreenless() { return QGuiApplication::platformName() == QLatin1String("offscreen"); }

QString tr(const char* text) { return QCoreApplication::translate("PlrDialogs", text); }

QObject* plrThemeMember(QObject* object, const QByteArray& name) {
  return object ? object->property(name.constData()).value<QObject*>() : nullptr;
}

// A dialog button with the theme's "medium" size and the named colour of "buttons" -> "colors" (an
// unknown name leaves the colour unset, which the dialog draws as "accent").
UiDialogButtonModel* plrAddDialogButton(UiDialogButtonModelList* list, const QString& text, const QString& color) {
  QObject* buttons = plrThemeMember(uiGetTheme(), "buttons");
  auto* button = new UiDialogButtonModel(list);
  button->setSize(plrThemeMember(plrThemeMember(buttons, "sizes"), "medium"));
  button->setColor(plrThemeMember(plrThemeMember(buttons, "colors"), color.toUtf8()));
  button->setText(text);
  list->appendButton(button);
  return button;
}

void plrLogDialog(const char* how, const PlrDialogParams& p) {
  XLOGF_I("Dialog ({}): {}: {} [{}]{}", how, p.title.toStdString(), p.description.toStdString(),
          p.primaryText.toStdString(), p.secondaryText.isEmpty() ? "" : " [" + p.secondaryText.toStdString() + "]");
}

// The one gate of dialogs: one dialog of a kind (its layout and title) at a time, from the call that
// asks for it until its window is gone (or, unshown, until its close work ran). A call while one of its
// kind waits or is open is answered busy: its close work runs, as for a dialog closed at once, without
// the stop it may ask for (the open one still does that). So no source outside the user's hand (a
// guest, a peer, a failing install repeated) can pile up windows.
using PlrDialogKind = std::pair<int, QString>;
struct PlrDialogGate {
  std::mutex mutex;
  std::map<PlrDialogKind, uint64_t> open;  // each kind's dialog by the number it entered with
  uint64_t entries = 0;
};
PlrDialogGate& plrDialogGate() {
  static PlrDialogGate* gate = new PlrDialogGate;  // dialogs may close during the exit
  return *gate;
}
// The dialog's number, or 0 when one of its kind is open.
uint64_t plrDialogGateEnter(const PlrDialogKind& kind) {
  PlrDialogGate& g = plrDialogGate();
  std::lock_guard<std::mutex> lock(g.mutex);
  const uint64_t id = ++g.entries;
  return g.open.emplace(kind, id).second ? id : 0;
}
// Lets the kind be shown again, when it is still this dialog that holds it (leaving twice is harmless).
void plrDialogGateLeave(const PlrDialogKind& kind, uint64_t id) {
  PlrDialogGate& g = plrDialogGate();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (const auto it = g.open.find(kind); it != g.open.end() && it->second == id) g.open.erase(it);
}
PlrDialogKind plrDialogKindOf(const PlrDialogParams& p) { return {p.dialogType, p.title}; }

// What every close of the dialog runs: the record's own callback, then the stop it asks for.
void plrRunDialogClosed(const PlrDialogParams& p) {
  if (p.onClosed) p.onClosed();
  if (p.quitAfterClose) {
    plrSetState(PLR_STATE_STOPPING);
    QCoreApplication::quit();
  }
}

// A dialog nobody can see is answered as if its close control had been used.
void plrRunDialogSuppressed(const PlrDialogParams& p) {
  if (p.onCloseClicked) p.onCloseClicked();
  plrRunDialogClosed(p);
}

// The check box writes a bool setting; a key the configuration does not list as a bool would stop the
// process in the configuration layer, so such a record's state is dropped with an error instead.
void plrStoreDialogCheckBox(const PlrDialogParams& p, bool checked) {
  const std::string key = p.checkBoxConfKey.toStdString();
  if (key.empty() || !confValidateProp(key, CONF_PROP_BOOL, false)) {
    XLOGF_E("Dialog \"{}\": check-box key \"{}\" is not a bool setting, its state is not stored",
            p.title.toStdString(), key);
    return;
  }
  const bool value = p.checkBoxInverted ? !checked : checked;
  if (int rc = confSetBool(key, value)) {
    XLOGF_E("Dialog \"{}\": {} not set: err {}", p.title.toStdString(), key, rc);
    return;
  }
  if (int rc = confCommitKeys({key})) XLOGF_E("Dialog \"{}\": {} not committed: err {}", p.title.toStdString(), key, rc);
}

void plrBuildDialog(const PlrDialogRecord& p, uint64_t gateId) {
  PlrContext* ctx = plrCtx();
  UiDialogWindow* window = uiCreateMessageDialog(
      static_cast<uint32_t>(p->dialogType), p->title.toStdString(), "", p->imageSource.toStdString(),
      p->description.toStdString(), p->hyperlinkText.toStdString(), ctx->mainWindow, p->checkBoxText.toStdString());
  if (!window) {
    // Nobody could answer it: a waiting caller gets the answer of a closed dialog instead of none.
    XLOGF_E("Dialog \"{}\" could not be made; handled as closed", p->title.toStdString());
    plrDialogGateLeave(plrDialogKindOf(*p), gateId);
    plrRunDialogSuppressed(*p);
    return;
  }
  plrLogDialog("shown", *p);
  if (p->createdWindow) *p->createdWindow = window;
  // Its kind may be asked for again once the window is closed or gone, however it went.
  const auto leave = [kind = plrDialogKindOf(*p), gateId] { plrDialogGateLeave(kind, gateId); };
  QObject::connect(window, &QObject::destroyed, leave);
  QObject::connect(window, &UiDialogWindow::closed, leave);

  // A window can report more than one close event (closed by code, then by the system); the record's
  // close work and its stop run once. A closed dialog is never shown again, so it goes with its close.
  auto closedOnce = std::make_shared<bool>(false);
  QObject::connect(
      window, &UiDialogWindow::closed, window,
      [window, p, closedOnce] {
        if (*closedOnce) return;
        *closedOnce = true;
        plrRunDialogClosed(*p);
        window->deleteLater();
      },
      Qt::DirectConnection);
  QObject::connect(
      window, &UiDialogWindow::closeClicked, window,
      [window, p] {
        if (p->onCloseClicked) p->onCloseClicked();
        window->deleteLater();
      },
      Qt::DirectConnection);
  QObject::connect(
      window, &UiDialogWindow::hyperlinkClicked, window,
      [p] {
        if (p->onHyperlink) p->onHyperlink();
      },
      Qt::DirectConnection);
  QObject::connect(
      window, &UiDialogWindow::checkBoxStateChanged, window,
      [window, p] { plrStoreDialogCheckBox(*p, window->checkBoxState()); }, Qt::DirectConnection);

  // Closing first delivers `closed`, so onClosed (and a requested stop) runs before the button's own work.
  auto* list = new UiDialogButtonModelList(window);
  auto addButton = [&](const QString& text, const QString& color, std::function<void()> PlrDialogParams::*action) {
    UiDialogButtonModel* button = plrAddDialogButton(list, text, color);
    QObject::connect(
        button, &UiDialogButtonModel::clicked, window,
        [window, p, action] {
          window->close();
          if ((*p).*action) ((*p).*action)();
          window->deleteLater();
        },
        Qt::DirectConnection);
  };
  addButton(p->primaryText, QStringLiteral("accent"), &PlrDialogParams::onPrimary);
  if (!p->secondaryText.isEmpty()) addButton(p->secondaryText, p->secondaryColor, &PlrDialogParams::onSecondary);
  window->setButtonsList(list);
  window->show();
}

// ---- Game-requirement rule dialogs ----

std::string plrGrmText(const std::string& key) {
  std::string text;
  grmGetTranslatedString(key, text);
  return text;
}

// True when the launcher product's program, as the current user's registry names it, exists.
bool plrIsLvxInstalled() {
  const std::string run = xregGetString(HKEY_CURRENT_USER, "SOFTWARE\\Larkvale X", "run", "");
  return !run.empty() && xfileExists(run) == 0;
}

UiDialogWindow* plrCreateAppImagePreferenceWindow(const QString& title, const QString& subtitle,
                                                  const QString& description, QQuickWindow* parent) {
  QQmlApplicationEngine* engine = uiGetQmlEngine();
  if (!engine) {
    XLOG_E("%s: no QML engine", __func__);
    return nullptr;
  }
  QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/PlrAppImagePreferenceWindow.qml")));
  QVariantMap props;
  props.insert(QStringLiteral("title"), title);
  props.insert(QStringLiteral("pSubtitle"), subtitle);
  props.insert(QStringLiteral("pDescription"), description);
  props.insert(QStringLiteral("transientParent"), QVariant::fromValue(static_cast<QWindow*>(parent)));
  props.insert(QStringLiteral("pIsLvxInstalled"), plrIsLvxInstalled());
  QObject* object = component.createWithInitialProperties(props);
  auto* window = qobject_cast<UiDialogWindow*>(object);
  if (!window) {
    XLOG_E("%s: window not created: %s", __func__, component.errorString().toUtf8().constData());
    delete object;
    return nullptr;
  }
  QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
  return window;
}

// The rule's texts come from the cloud: both windows show the description as rich text, so the text is
// escaped for it and keeps its line breaks (titles and subtitles are plain text already).
QString plrPlainAsRichText(const std::string& text) {
  return QString::fromStdString(text).toHtmlEscaped().replace(QLatin1Char('\n'), QLatin1String("<br>"));
}

// The window holds its data set: its buttons and actions stay valid while the dialog is open, even
// when newer rules are installed meanwhile.
void plrBuildGrmDialog(const std::string& package, const std::shared_ptr<GrmMessageWindow>& grm) {
  PlrContext* ctx = plrCtx();
  if (ctx->grmDialogShown) {
    XLOGF_D("Rule dialog for {} dropped: another one is open", package);
    return;
  }
  ctx->grmDialogShown = true;

  const std::string header = plrGrmText(grm->headerStringKey);
  const std::string message = plrGrmText(grm->messageStringKey);
  std::string title = header, subtitle = message, description;
  AppcAppInfo app;
  if (AppcInstance* cache = appcGetInstance(); cache && cache->getApp(package, app) == 0) {
    title = app.appLabel;
    subtitle = header;
    description = message;
  }
  const std::string image = grm->messageType == "Info" ? "Info" : grm->messageType == "Error" ? "ErrorLarge" : "";

  bool changesImage = false, upgradesEngine = false;
  for (const auto& button : grm->buttons)
    for (const auto& action : button->actions) {
      changesImage |= action->actionType == GRM_ACTION_CHANGE_ANDROID_IMAGE;
      upgradesEngine |= action->actionType == GRM_ACTION_UPGRADE_ENGINE;
    }
  const bool marked = changesImage || upgradesEngine;
  // The installed window is shared by every look-up: the dialog's own kind stays with the dialog.
  const std::string messageType = !marked          ? grm->messageType
                                  : !upgradesEngine ? "changeAndroidImage"
                                  : !changesImage   ? "upgradeEngine"
                                                    : "upgradeEngineWithChangeAndroidImage";
  const std::string ruleId = grm->ruleId;

  const QString shownDescription = plrPlainAsRichText(description);
  UiDialogWindow* window =
      marked ? plrCreateAppImagePreferenceWindow(QString::fromStdString(title), QString::fromStdString(subtitle),
                                                 shownDescription, ctx->mainWindow)
             : uiCreateMessageDialog(UiDialogWindow::Descriptive, title, subtitle, image,
                                     shownDescription.toStdString(), "", ctx->mainWindow, "");
  if (!window) {
    XLOGF_E("Rule dialog for {} could not be made", package);
    ctx->grmDialogShown = false;
    return;
  }
  XLOGF_I("Rule dialog ({}) for {}: {}: {}", messageType, package, title, subtitle);
  if (grm->dontShowOption) window->setCheckBoxText(tr("Do not show again"));

  QObject::connect(
      window, &UiDialogWindow::closed, window,
      [window] {
        plrCtx()->grmDialogShown = false;
        window->deleteLater();
      },
      Qt::DirectConnection);
  QObject::connect(
      window, &UiDialogWindow::closeClicked, window,
      [window, marked, messageType, package] {
        if (marked) cldSendPopupStats(messageType, "close_clicked", package, "", "");
        window->deleteLater();
      },
      Qt::DirectConnection);

  static const std::map<std::string, QString> kColors = {
      {"Blue", QStringLiteral("accent")}, {"White", QStringLiteral("secondary")}, {"Red", QStringLiteral("danger")}};
  auto* list = new UiDialogButtonModelList(window);
  for (const auto& button : grm->buttons) {
    const auto color = kColors.find(button->buttonColor);
    UiDialogButtonModel* model =
        plrAddDialogButton(list, QString::fromStdString(plrGrmText(button->buttonStringKey)),
                           color == kColors.end() ? QStringLiteral("accent") : color->second);
    QObject::connect(
        model, &UiDialogButtonModel::clicked, window,
        // The captured window keeps the data set that owns *actions.
        [window, grm, actions = &button->actions, package, ruleId, messageType] {
          window->close();
          // The plain message dialog has no option to choose: its option reads empty.
          const QVariant option = window->property("pSelectedOption");
          const bool dontShowAgain = window->property("pCheckBoxState").toBool();
          grmPerformAction(package, *actions, dontShowAgain, ruleId,
                           option.isValid() ? option.toString().toStdString() : std::string(), messageType);
          window->deleteLater();
        },
        Qt::DirectConnection);
  }
  window->setButtonsList(list);
  window->show();
  if (marked) cldSendPopupStats(messageType, "impression", package, "", "");
}

}  // namespace

void plrShowDialog(const PlrDialogParams& params) {
  // The record travels by value: the caller may drop its own copy at once. The posted call holds the only
  // reference, so the record is freed on the main thread; a copy kept here until after the main thread ran
  // the call freed it on the caller's thread (a guest call's) behind the main thread's reads of it.
  const bool hidden = plrCtx()->hidden;
  auto p = PlrDialogRecord(std::make_shared<const PlrDialogParams>(params));
  const PlrDialogKind kind = plrDialogKindOf(params);
  const uint64_t gateId = plrDialogGateEnter(kind);
  if (gateId == 0) {
    plrLogDialog("busy, one of its kind is open", params);
    plrPostToMain([p] {
      if (p->onCloseClicked) p->onCloseClicked();
      if (p->onClosed) p->onClosed();
    });
    return;
  }
  // Dialogs are gated by their kind here, never coalesced on the way: each one posted runs.
  const bool posted = plrPostToMain([p = std::move(p), hidden, kind, gateId] {
    if (hidden || plrIsScreenless()) {
      plrLogDialog(hidden ? "not shown, player hidden" : "not shown, player without screen", *p);
      plrDialogGateLeave(kind, gateId);
      plrRunDialogSuppressed(*p);
      return;
    }
    plrBuildDialog(p, gateId);
  });
  if (!posted) plrDialogGateLeave(kind, gateId);
}

int plrShowGrmDialog(const std::string& package, std::shared_ptr<GrmMessageWindow> window) {
  PlrContext* ctx = plrCtx();
  if (ctx->hidden) {
    XLOG_W("Not showing grm popup since the mainwindow is not visible");
    return -1;
  }
  if (!window) {
    XLOGF_E("{}({}): no rule window", __func__, package);
    return -1;
  }
  // After a rule dialog the home launcher's first-start popups stay away.
  ctx->homeOnboardingAllowed = false;
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return -1;
  if (QThread::currentThread() == app->thread()) plrBuildGrmDialog(package, window);
  else QMetaObject::invokeMethod(app, [package, window] { plrBuildGrmDialog(package, window); }, Qt::QueuedConnection);
  return 0;
}

void plrShowAppImagePreferenceWindow(const std::string& package, QQuickWindow* parent) {
  const std::shared_ptr<const PlrAppImagePreferenceData> entry = plrFindAppImagePreference(package);
  if (!entry) {
    // A newer cloud answer dropped the package since the check.
    XLOGF_I("{}: {} no longer needs another image", __func__, package);
    return;
  }
  UiDialogWindow* window = plrCreateAppImagePreferenceWindow(
      QString::fromStdString(entry->appName), QCoreApplication::translate("PlrAppImagePreference", "Additional files required"),
      QCoreApplication::translate("PlrAppImagePreference",
                                  "This game requires different android version. Please choose the option to download."),
      parent);
  if (!window) return;
  QObject::connect(
      window, &UiDialogWindow::closeClicked, window,
      [window, package] {
        cldSendPopupStats("image_preference", "close_clicked", package, "", "");
        window->deleteLater();
      },
      Qt::DirectConnection);
  auto* list = new UiDialogButtonModelList(window);
  UiDialogButtonModel* button =
      plrAddDialogButton(list, QCoreApplication::translate("PlrAppImagePreference", "Continue"), QStringLiteral("accent"));
  const std::string shownWebsite = entry->websiteUrl;
  QObject::connect(
      button, &UiDialogButtonModel::clicked, window,
      [window, package, shownWebsite] {
        window->close();
        const QString option = window->property("pSelectedOption").toString();
        if (option == QLatin1String("primary")) {
          plrLaunchLvx("-fle=" + package);
          cldSendPopupStats("image_preference", "continue_clicked", package, "", "lvx");
        } else if (option == QLatin1String("secondary")) {
          // The list may have changed while the window was open: its newest address counts.
          const std::shared_ptr<const PlrAppImagePreferenceData> now = plrFindAppImagePreference(package);
          const std::string url = now ? now->websiteUrl : shownWebsite;
          if (plrIsBrowserUrl(url)) QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::TolerantMode));
          else XLOGF_W("{}: not an http or https URL, not opened: {}", "plrShowAppImagePreferenceWindow", xlogEscape(url));
          cldSendPopupStats("image_preference", "continue_clicked", package, url, "website");
        }
        window->deleteLater();
      },
      Qt::DirectConnection);
  window->setButtonsList(list);
  window->show();
  cldSendPopupStats("image_preference", "impression", package, "", "");
}
