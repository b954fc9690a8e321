// The key-mapping editor: a private working copy of the package's scheme data edited through the
// editor window's visual items, the player window's size while the editor is open, and the scheme
// list the window shows. Everything runs on the GUI thread. Internal to kmm (the backend, the tests).
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRect>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kmm/kmm.h"
#include "kmm/kmm_cfg.h"

class QQmlComponent;
class QQuickImageProvider;

struct KmmEditorContext {
  KmmCfg workingCfg;  // every edit goes here until it is saved
  KmmCfg importCfg;
  QObject* importModel = nullptr;
  QQuickWindow* playerWindow = nullptr;
  QPointer<QQuickWindow> editorWindow;  // objectName "controlsEditorWin"; null while closed
  bool wasMaximized = false;
  QRect restoreGeometry;
  // Component of each visual item type ("Tap", "Swipe", "PanShoot", ...); a type without a QML file
  // has none, and its controls get no item.
  std::map<QString, QQmlComponent*> components;
  QPointer<QQuickWindow> scriptEditorWindow;
  QPointer<QQuickWindow> pointerTooltip;
  // While the script editor is open: a window over the render area that reports the pointer there
  // (the modal script editor blocks the player's own windows).
  QPointer<QQuickWindow> pickSurface;
  bool scriptAreaLeft = false;
  // Swipe controls by start point, slots Up, Down, Left, Right; only while the items are made.
  std::map<std::pair<double, double>, std::array<KmmControlSwipe*, 4>> swipeGroups;
  // The item of each shown control (a Swipe group's controls share one).
  QHash<KmmControl*, QPointer<QQuickItem>> visualItems;
  std::vector<QPointer<QQuickItem>> extraItems;
  bool gamepadTabSelected = false;
  QPointer<QQuickItem> focusedItem;
  QPointer<QQuickWindow> focusedWindow;
  // The still picture of the render area the canvas shows without a compositing manager.
  QQuickImageProvider* grabProvider = nullptr;
  int grabCount = 0;
};

KmmEditorContext& kmmEditorCtx();

// ---- Scheme list

// Case-insensitive on trimmed names, a prefix first.
bool kmmSchemeNameLess(const QString& a, const QString& b);
// Sorts by name, built-in schemes first; the active scheme stays active (and the one selected), or
// when there is none the first selected one becomes active.
void kmmArrangeSchemes(KmmCfg& cfg);
// [active index in the names, distinct names, built-in count]; selects the first scheme when none is.
QVariantList kmmSchemeListInfo(KmmCfg& cfg);
QVariantList kmmGetEditorSchemes();

// ---- Open, size, close

struct KmmEditorGeometry {
  QRect player;   // the player window's new geometry
  QRect restore;  // the geometry it gets back when the editor closes
};
// The player window as large as the available screen allows with its content's aspect `ratio` (width
// over height; 0: the window's own) kept and 226 pixels free at its right; `keepRestoreHeight` keeps
// the restore height and centre (relayout), its width following `ratio`.
KmmEditorGeometry kmmEditorComputeWindowSize(const QRect& available, const QRect& player, const QRect& restore,
                                            bool keepRestoreHeight, double ratio = 0);
// The aspect of the game picture as the guest shows it (its frame buffer, turned with the display);
// the player window's content aspect while the frame buffer is not known.
double kmmEditorContentRatio(const QRect& player);
void kmmEditorStart(bool first, bool keepWorkingCfg = false);
void kmmEditorSetWindowSize(bool keepRestoreHeight);

// ---- Visual items and controls

// The slot of a Swipe control in its group: 0 Up, 1 Down, 2 Left, 3 Right.
int kmmSwipeSlotOf(double x1, double y1, double x2, double y2);
void kmmEditorLoadVisualItems();
void kmmEditorDeleteVisualItems();
void kmmEditorRefreshVisualItems();
QQuickItem* kmmEditorCreateVisualItem(const QString& type, const QVariant& control);
void kmmEditorDeleteVisualItem(QQuickItem* item);
void kmmEditorGetNewControl(QQuickItem* visualItem, const QString& type);
void kmmEditorDeleteControl(QObject* control);

// ---- Changes and saving

void kmmEditorEnableSave();
void kmmEditorUpdateResetEnabled();
// Saves the working copy; a Tap a click on the canvas made and left without a key is dropped first.
// False when the schemes could not be written (installed all the same): the caller tells the user and
// keeps the edits unsaved.
bool kmmEditorSave();
// What the user is told when a save of theirs found the saved schemes unreadable and moved them to
// `keptAs` before writing a new file.
QString kmmKeptAsideText(const std::string& keptAs);
bool kmmEditorSaveAndReload();
// Drops the user's version of the active scheme: the provider's scheme of that name becomes active
// again, or, with none, the first scheme; saved, installed and reloaded. False when it could not be
// written, as kmmEditorSave.
bool kmmEditorResetAndReload();

// ---- The provider's schemes from the cloud, the users' folder

// Asks the cloud for the package's scheme file; the reply merges it, replacing the user's schemes named
// like the provider's, and reloads the editor. Every outcome ends in a toast on the editor window.
void kmmOnUpdateCfgClicked();
// The reply, on the cloud thread: only posts to the GUI thread.
void kmmOnCloudCfgReply(const std::string& package, int status, const QByteArray& data);
// On the GUI thread: empty data is "no schemes", other data is read and merged.
void kmmUpdateUiOnCfgUpdate(const QByteArray& data, const std::string& package);
// Opens the users' scheme folder in the desktop's file manager, made when missing.
void kmmOpenUserFilesFolder();

// ---- Keyboard or gamepad bindings

bool kmmEditorGetGamepadTabSelected();
void kmmEditorSetGamepadTabSelected(bool selected);

// ---- Key entry and the script editor

// Calls a QML function of `object` by name (with one argument when `withArgument`); a missing one is
// logged.
void kmmCallQml(QObject* object, const char* function, const QVariant& argument = QVariant(), bool withArgument = false);
// The render area on the screen (physical pixels), as the player reports it.
UiWindowRect kmmEditorRenderScreenRect();
// The key field that takes gamepad bindings: a visual item's or a settings window's (null clears).
void kmmEditorSetFocusedVisualItem(QQuickItem* item);
void kmmEditorSetFocusedWindow(QQuickWindow* window);
// Hands a gamepad combination text ("GamepadA + GamepadLeftShoulder") to the focused item, else the
// focused window, through its fAssignGamepadKey.
void kmmEditorAssignGamepadKey(const QString& text);
// The script editor opens (false: the editor window hides, the pointer tooltip and the pick surface
// come) or closes (true).
void kmmEditorSetVisibility(bool visible);
// The script's text area took the focus: the next click on the game picture only leaves it again.
void kmmEditorHideScriptTooltip();
// Checks the script editor's text line by line and tells the script editor through fScriptValidated.
void kmmEditorValidateScriptCommands(const QString& commands);
