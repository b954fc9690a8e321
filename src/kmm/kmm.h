// Key-mapping editor: owns the scheme data of the app in front (the package's scheme file, its user
// copy first), installs the active scheme's controls into the input mapping runtime and registers its
// images with image detection; keeps the key-mapping, gamepad and clipboard state its views read.
// Results: 0 success, -1 failure unless said otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "utl/utl_save_result.h"
#include "ui/ui.h"

class QWindow;
class QQuickWindow;
struct KmmCfg;
struct KmmScheme;

// ---- Start-up and per-app

// What the player hands down before kmmInit: its main window's geometry and state functions and the
// render area's rectangle on the screen (physical pixels). A call of an empty hook is logged and does
// nothing (restoreFromMaximized answers false, renderScreenRect an empty rectangle).
struct KmmPlayerHooks {
  std::function<void(int x, int y, int width, int height)> setMainWindowGeometry;
  std::function<bool()> restoreFromMaximized;
  std::function<void()> showMaximized;
  std::function<void()> adsEditorWindowClosed;
  std::function<UiWindowRect()> renderScreenRect;
  // Runs a function on the GUI thread once the main window has drawn its first frame (at once when it
  // has, or when there is none to wait for); called from any thread. Empty: posted to the GUI thread.
  std::function<void(std::function<void()>)> runAfterFirstFrame;
  // The aspect (width over height) of the game picture as the main window shows it now, turned with the
  // display; 0 while it is not known. Empty: the editor works it out from the frame buffer.
  std::function<double()> contentAspectRatio;
};
void kmmSetPlayerHooks(KmmPlayerHooks hooks);

// Once, after the guest has booted: keeps the window, turns key mapping on and hands the overlay's and
// the editor's set-up to the GUI thread, after the main window's first frame (runAfterFirstFrame);
// `relayout` lays out the render area again. Always 0.
int kmmInit(QQuickWindow* playerWindow, std::function<void()> relayout);
// The player's main window exists (GUI thread). The guest may boot before or after it is made: the
// window is kept for a later kmmInit, or handed to the overlay already made.
void kmmSetPlayerWindow(QQuickWindow* playerWindow);
// An activity of `package` is in front: a new package's scheme data is loaded and installed. 0.
int kmmOnActivityDisplayed(const std::string& package);
// The package's effects were upgraded: the package in front is installed again, another is switched to.
int kmmOnUpgradeEffect(const std::string& package);
// ---- Scheme files from the cloud

// Asks the cloud for a newer scheme file of the package (`lastUpdate`: seconds since 1970 UTC); the
// reply is judged on the cloud thread and a newer file is written as the base file and merged with the
// user's copy. `silent`: no update notice. A package outside the grammar is not asked for.
void kmmFetchCfgForPackage(const std::string& package, bool silent, int64_t lastUpdate);
// The cloud's answer, called on the cloud thread: status 0 with the file, status 0 with no data when the
// cloud holds nothing newer, another status when the request failed.
void kmmOnCloudCfgFetched(const std::string& package, bool silent, int status, const QByteArray& data);
// Merges the provider's file `newCfg` into the package's data on the GUI thread: the provider's schemes
// replace the user's built-in ones, the user's own schemes stay (`replaceSameNamed`: except those named
// like a built-in one); writes `newCfg` as the base file and installs the result. The result of the
// installation (-1 when the package is no longer in front).
int kmmMergeAndSetActiveCfg(KmmCfg newCfg, const std::string& package, bool replaceSameNamed);
// One request for the package's scheme file (the update check and the editor's update both send it):
// reply(status, data) runs on the cloud thread.
using KmmCfgReply = std::function<void(int status, const QByteArray& data)>;
void kmmRequestCfg(const std::string& package, int64_t lastUpdate, KmmCfgReply reply);
// Tests answer the requests themselves: the fetcher gets (parser version, package, last update, reply)
// and may call the reply later, on any thread. An empty fetcher restores the cloud.
using KmmCfgFetcher =
    std::function<void(int parserVersion, const std::string& package, int64_t lastUpdate, KmmCfgReply reply)>;
void kmmSetCfgFetcherForTest(KmmCfgFetcher fetcher);

// ---- Scheme data

// Scheme files of a package: the base file and the user's copy, which wins. Empty for a package name
// outside the grammar or one that leads out of the folder (logged).
std::filesystem::path kmmBaseFilePath(const std::string& package);
std::filesystem::path kmmUserFilePath(const std::string& package);
// The folder of the users' copies.
std::filesystem::path kmmUserFilesFolder();
// The user copy, else the base file. A failure of the base file is raised; a refused package name
// gives default data.
KmmCfg kmmCfgLoadForPackage(const std::string& package);
int kmmCfgSaveToFile(const KmmCfg& cfg, const std::filesystem::path& file, bool setParserVersion);
// The user copy (its folder made when missing), else the base file.
int kmmCfgSaveForPackage(const KmmCfg& cfg, const std::string& package);
KmmCfg kmmGetSavedCfg();
// Saves (when asked) and, when `cfg` is of the package in front, makes it current and installs it;
// -1 for another package (nothing installed), kKmmNotSaved when the asked save failed (nothing is
// installed: the game stays on what the file holds). With `keptAside` the path a user copy the player could
// not read was moved to before the save (empty when none was), for the user to be told.
constexpr int kKmmNotSaved = -2;
int kmmSetActiveCfg(KmmCfg& cfg, bool save, std::string* keptAside = nullptr);
// Installs the active scheme of the current data; the caller holds the kmm lock.
void kmmApplyActiveScheme();
std::string kmmGetSelectedSchemeName(const std::string& package);

// ---- Scheme selection

void kmmSelectSchemeByName(KmmCfg& cfg, const QString& name);
void kmmSetSelectedScheme(const std::string& name);
void kmmSelectBuiltInScheme(const std::string& name);
QString kmmMakeUniqueSchemeName(const QStringList& names, const QString& base);
// The one rule of scheme names that a new, renamed or imported scheme meets: a name is taken when one
// of `names` equals it with blanks at either end dropped and letter case ignored ("custom " is "Custom").
bool kmmSchemeNameTaken(const QStringList& names, const QString& name);

// ---- Flags and forwarding

bool kmmToggleKeyMapping();
bool kmmIsKeyMappingEnabled();
// True for 10 s after each switch to a new package.
bool kmmIsRecentlyDisplayed();
// Queues one overlay rebuild on the GUI thread (at most one waits).
void kmmPostOverlayUpdate();
void kmmCloseEditor();
void kmmRelayoutEditor();
void kmmSetEditorDirty();

// ---- The key overlay: the active scheme's keys over the render area (GUI thread).

// Makes the overlay's window and components and reads its two settings; `firstShow` is called the
// first time the overlay shows items.
void kmmOverlayInit(QQuickWindow* playerWindow, std::function<void()> firstShow);
// The overlay's window takes `playerWindow` as its transient parent, follows its moves and its
// stays-on-top state, and its items are made again; nothing without an overlay or for the same window.
void kmmOverlaySetPlayerWindow(QQuickWindow* playerWindow);
// Makes the items anew from the active scheme of `cfg` (takes the kmm and imap locks to copy); 0.
int kmmOverlayRebuild(const KmmCfg& cfg);
// Opacity of every item in percent; not stored.
void kmmOverlaySetTransparency(int percent);
// Stores the overlay's opacity (percent), that key alone; the result of the commit.
UtlSaveResult kmmOverlaySaveOpacity(int percent);
// Turns the overlay on or off, storing the setting when asked.
void kmmOverlayToggleVisibility(bool enabled, bool persist);
// The editor's set-up: its QML components, made once with the process's QML engine.
void kmmEditorCreateComponents(QQuickWindow* playerWindow);
void kmmEditorSetDirty();
// Runs fn on the GUI thread through the player's runAfterFirstFrame hook, or posts it there without one.
// Any thread.
void kmmRunAfterFirstFrame(std::function<void()> fn);

// ---- The QML backend, published as the context property "kmmBackend" (made once, kept). The clipboard
// text is handed to it as the player sees the system clipboard change (never logged).
void kmmCreateBackend();
void kmmSetClipboardText(const std::string& text);
// ---- The overlay follows the render area (position inside the main window, and its geometry on the
// screen; logical pixels; from any thread), the main window's stays-on-top state, and is shown or
// hidden. The editor window lays itself out again after the main window changed, or closes.
void kmmOverlaySetStaysOnTop(bool onTop);
void kmmOverlayMove(int x, int y);
void kmmOverlaySetGeometry(int x, int y, int width, int height);
void kmmOverlayUpdateVisibility(bool show);
void kmmEditorRelayoutWindow();
void kmmEditorClose();

// ---- Key texts and held keys

// The text a user sees for one key name: a gamepad control's label ("GamepadLeftShoulder" LB, the
// second pad's "GamepadA.1" A.1), the character of a punctuation key on the X server's layout, else
// the name's translation.
std::string kmmKeyToUnicodeKey(const std::string& name);
// A combination text ("Ctrl+Oem1") shown as its keys' texts joined by " + " ("Ctrl + ;").
QString kmmGetKeyList(const QString& keys);
// While the editor waits for a binding, it keeps the keys held (key-down 1, key-up 2), Esc and keys
// pressed with Win excepted; always false (never consumes). GUI thread only.
void kmmSetEditing(bool editing);
bool kmmTrackPressedKey(uint32_t type, uint32_t key, uint16_t modifiers);
// The last two keys held, the earlier first ("W + E"); "" with none.
QString kmmGetCurrentCombo();
// The gamepad keys held while the editor's gamepad tab is shown (`name` as uiKeyDisplayName gives it;
// Start and Back ignored): the last two go to the focused key field on every change but a release.
void kmmTrackGamepadKey(const std::string& name, bool pressed);
// The start/stop key text of the active scheme's first mouse-look control (its gamepad binding while
// the app's gamepad controls are on); false when there is none or the scheme has images. True with
// `out` unchanged when the control has no such key. Takes the kmm lock.
bool kmmGetPanKeyText(std::string& out);

// ---- The editor's share of the player's input (GUI thread).
// A gamepad key of a window other than the player's: while the editor shows its gamepad tab the held
// gamepad keys go to the focused key field; true when `window` is the focused settings window (the
// player then consumes the event).
bool kmmEditorOnGamepadKey(QWindow* window, uint32_t type, uint32_t key, uint16_t modifiers);
// A pointer move, left or right press outside the render window while the script editor is open
// (`renderRect` the render window on the screen, physical pixels): the pointer's place on the game
// picture in the tooltip, and in the script on a right press.
void kmmEditorOnMouseEvent(uint32_t type, const UiMousePoint& point, const UiWindowRect& renderRect,
                           double devicePixelRatio);
// A key field of a visual item has the focus: analog gamepad input is not the game's meanwhile.
bool kmmEditorIsOpen();
// The gamepad-connected flag and the per-package gamepad-controls choice; a disconnection turns the
// side bar's gamepad controls off.
void kmmSetGamepadConnected(bool connected);
bool kmmIsGamepadConnected();
// The activation of one of the player's windows; on deactivation the editor forgets its held keys.
void kmmOnWindowActivated(bool active);
