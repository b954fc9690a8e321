// Macro shortcuts: the key presses the player's own shortcuts left play, stop or refuse macros, or
// become the text of a shortcut being edited; the player's notices about the manager window.
#include "mns/mns_shortcuts.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <QWindow>

#include "mns/mns_context.h"
#include "mns/mns_view_model.h"
#include "ui/ui.h"
#include "ui/ui_types.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {

constexpr UiKeyCode kKeyZero = 36;

UiKeyModifiers mnsModifierWord(bool ctrl, bool alt, bool shift, bool win) {
  return UiKeyModifiers((ctrl ? kUiModCtrl : 0) | (alt ? kUiModAlt : 0) | (shift ? kUiModShift : 0) |
                        (win ? kUiModWin : 0));
}

// Touched on the GUI thread only (the player's key path runs there), so no lock.
struct MnsShortcutState {
  // The shortcut text, kept as the key and modifiers it names and written when it is asked for, so that
  // a key press builds no text: none (key None, no modifiers) is the empty text.
  UiKeyCode textKey = kUiKeyNone;
  UiKeyModifiers textModifiers = 0;
  bool editing = false;
  QPointer<UiDialogWindow> conflictDialog;
  // What every press reads, found once (a press that plays nothing is a few compares): the module's
  // context, and the main thread's copy of the player's hooks (mnsPlayerHooksOnMain, one object whose
  // contents it replaces) with the version of the hooks it was asked at.
  MnsContext* ctx = nullptr;
  const MnsPlayerHooks* hooks = nullptr;
  uint64_t hooksVersion = UINT64_MAX;
};

// Made before main (a press finds it without a first-use check).
MnsShortcutState g_shortcutState;

MnsShortcutState& mnsShortcuts() { return g_shortcutState; }

// Out of the press's own path: the first press, and the first after the player set new hooks.
__attribute__((noinline)) void mnsShortcutLookUpHooks(MnsShortcutState& st, uint64_t version) {
  st.hooks = &mnsPlayerHooksOnMain();
  st.hooksVersion = version;
}

QString tr(const char* text) { return QCoreApplication::translate("MnsShortcuts", text); }

// The one "Cannot run multiple macros" dialog, until it is closed.
void mnsShowConflictDialog() {
  MnsShortcutState& st = mnsShortcuts();
  if (st.conflictDialog) return;
  UiDialogWindow* dialog = uiCreateMessageDialog(
      UiDialogWindow::SimpleNarrow, tr("Cannot run multiple macros").toStdString(), "", "",
      tr("Only a single macro can be played at a time").toStdString(), "",
      qobject_cast<QQuickWindow*>(mnsCtx().mainWindow), "");
  if (!dialog) {
    XLOGF_E("{}: the dialog could not be made", __func__);
    return;
  }
  auto* buttons = new UiDialogButtonModelList(dialog);
  auto* okay = new UiDialogButtonModel(buttons);  // no size or colour: the theme's medium accent button
  okay->setText(tr("Okay"));
  buttons->appendButton(okay);
  dialog->setButtonsList(buttons);
  const auto dismiss = [dialog] {
    dialog->close();
    dialog->deleteLater();
    mnsShortcuts().conflictDialog.clear();
  };
  QObject::connect(dialog, &UiDialogWindow::closeClicked, dialog, dismiss);
  QObject::connect(okay, &UiDialogButtonModel::clicked, dialog, dismiss);
  st.conflictDialog = dialog;
  dialog->show();
}

}  // namespace

// The text is read once, when it is set (the shared combination grammar, over Qt's characters where
// they lie); a text naming an unknown key logs once per process, however often the list is loaded again.
MnsShortcut::MnsShortcut(const QString& text) : text_(text) {
  const std::u16string_view chars(reinterpret_cast<const char16_t*>(text_.utf16()), static_cast<size_t>(text_.size()));
  const UiKeyCombo combo = uiKeyComboRead(chars, kLogTag, "MnsShortcut");
  if (combo.key == kUiKeyNone || combo.key == kUiKeyUndefined) return;  // matches nothing
  combo_ = combo;
}

bool mnsShortcutMatch(const std::string& shortcut, uint32_t keyCode, bool ctrl, bool alt, bool shift, bool win) {
  return MnsShortcut(QString::fromStdString(shortcut)).matches(keyCode, mnsModifierWord(ctrl, alt, shift, win));
}

void mnsAppendShortcutModifiers(uint32_t, bool ctrl, bool alt, bool shift, bool win) {
  mnsShortcuts().textModifiers |= mnsModifierWord(ctrl, alt, shift, win);
}

void mnsSetEditingShortcutMode(bool value) {
  MnsShortcutState& st = mnsShortcuts();
  st.editing = value;
  st.textKey = kUiKeyNone;
  st.textModifiers = 0;
}

std::string mnsGetShortcutKeyPressed() {
  const MnsShortcutState& st = mnsShortcuts();
  return uiKeyComboText(st.textKey, st.textModifiers);
}

bool mnsIsEditingShortcut() { return mnsShortcuts().editing; }

namespace {

// The parts of a press that run rarely, apart, so that a press that plays nothing stays short.

__attribute__((noinline)) bool mnsRefuseOffMainThread() {
  XLOGF_W("{}: called off the GUI thread, ignored", "mnsHandleMacroShortcut");
  return false;
}

// Shortcut editing: the press becomes the text of the shortcut being edited; nothing is consumed.
__attribute__((noinline)) bool mnsRecordShortcutKey(MnsShortcutState& st, uint32_t keyCode, UiKeyModifiers held) {
  st.textKey = kUiKeyNone;
  st.textModifiers = 0;
  if (uiIsModifierKey(keyCode)) return false;
  if (held & (kUiModCtrl | kUiModAlt | kUiModShift)) {
    st.textModifiers = held;  // Win too when it is held with them
  } else if (keyCode == kKeyZero) {
    mnsCallQml("fStopMacro");
    return false;
  }
  st.textKey = keyCode;
  return false;
}

// The "Cannot run multiple macros" dialog switches shortcuts off as every dialog does, yet it is part of
// this very check: while it is the only thing that does, the playing macro's own shortcut still stops
// the macro and other macros' shortcuts still meet the open dialog.
__attribute__((noinline)) bool mnsOffByConflictDialogOnly(const MnsShortcutState& st) {
  return st.conflictDialog && UiDialogWindow::shortcutHolds() <= 1;
}

// A listed macro's shortcut was pressed: play it, stop the playing one, or refuse.
__attribute__((noinline)) bool mnsRunMacroShortcut(const std::shared_ptr<MnsMacroInfo>& hit, uint32_t keyCode,
                                                   UiKeyModifiers held) {
  MnsContext& ctx = mnsCtx();
  // What runs from here may replace the list: it is kept until the end.
  const std::shared_ptr<MnsMacroViewModel> model = ctx.macroViewModel;
  const std::shared_ptr<MnsMacroInfo> row = hit;
  int32_t playing = -1;
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    playing = ctx.playingMacroIndex;
  }
  if (playing == -1) {
    mnsCallQml("fCloseMacroManagerWindow");
    mnsPlayMacro(row->name.toStdString(), 0);
    return true;
  }
  if (playing < model->rowCount()) {
    const MnsMacroInfo& current = *model->rows()[static_cast<size_t>(playing)];
    if (!current.isFolder && current.shortcut.matches(keyCode, held)) {
      mnsCallQml("fStopMacro");
      return true;
    }
  }
  mnsShowConflictDialog();
  return true;
}

}  // namespace

bool mnsHandleMacroShortcut(QWindow*, uint32_t action, uint32_t keyCode, uint16_t modifiers) {
  if (action != 1) return false;
  if (!mnsOnMainThread()) return mnsRefuseOffMainThread();
  MnsShortcutState& st = g_shortcutState;
  const UiKeyModifiers held = modifiers & kUiModifierBits;
  if (st.editing) return mnsRecordShortcutKey(st, keyCode, held);
  if (!st.ctx) [[unlikely]]
    st.ctx = &mnsCtx();
  MnsContext& ctx = *st.ctx;
  if (const uint64_t version = ctx.playerHooksVersion.load(std::memory_order_acquire); version != st.hooksVersion)
      [[unlikely]]
    mnsShortcutLookUpHooks(st, version);
  const MnsPlayerHooks& hooks = *st.hooks;
  if ((hooks.isEditingTextfield && hooks.isEditingTextfield()) || !hooks.isShortcutsEnabled ||
      (!hooks.isShortcutsEnabled() && !mnsOffByConflictDialogOnly(st)))
    return false;
  st.textKey = keyCode;
  st.textModifiers = held;
  const MnsMacroViewModel* listed = ctx.macroViewModel.get();
  if (!listed) return false;
  for (const std::shared_ptr<MnsMacroInfo>& r : listed->rows())
    if (!r->isFolder && r->shortcut.matches(keyCode, held)) return mnsRunMacroShortcut(r, keyCode, held);
  return false;
}

void mnsCloseMacroManager() {
  if (!mnsOnMainThread()) {
    // Asked for again and again (each app the guest reports), one waiting close is enough.
    mnsPostToMainKeyed("close-macro-manager", [] { mnsCloseMacroManager(); });
    return;
  }
  MnsContext& ctx = mnsCtx();
  const uint32_t state = ctx.macroState;
  if (state != kMnsStopped && ctx.mainWindow) {
    if (QObject* topbar = ctx.mainWindow->findChild<QObject*>("topbar"))
      QMetaObject::invokeMethod(topbar, "fStopMacro", Qt::AutoConnection);
    else
      XLOGF_W("{}: the main window has no top bar", __func__);
  }
  mnsCallQml("fDestroyMacroManagerWindow");
}

void mnsOnMacroWindowLoaded() {
  // The "Recent" tab the file asked for is built in the current order once the window shows it.
  const std::shared_ptr<MnsMacroViewModel> model = mnsCtx().macroViewModel;
  if (model && model->pTabIndex() == 1) {
    model->switchTab(0, true);
    model->switchTab(1, true);
  }
}
