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

constexpr uint16_t kModCtrl = 0x02, kModAlt = 0x04, kModShift = 0x08, kModWin = 0x10;
constexpr UiKeyCode kKeyShift = 6, kKeyAlt = 8, kKeyZero = 36, kKeyWin = 72;

UiKeyModifiers mnsModifierWord(bool ctrl, bool alt, bool shift, bool win) {
  return UiKeyModifiers((ctrl ? kModCtrl : 0) | (alt ? kModAlt : 0) | (shift ? kModShift : 0) | (win ? kModWin : 0));
}

// Touched on the GUI thread only (the player's key path runs there), so no lock.
struct MnsShortcutState {
  std::string text;
  bool editing = false;
  QPointer<UiDialogWindow> conflictDialog;
};

MnsShortcutState& mnsShortcuts() {
  static MnsShortcutState state;
  return state;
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

// The text is read once, when it is set (the shared combination grammar); a text naming an unknown key
// logs once per process, however often the list is loaded again.
MnsShortcut::MnsShortcut(const QString& text) : text_(text) {
  const UiKeyCombo combo = uiKeyComboRead(text_.toStdString(), kLogTag, "MnsShortcut");
  if (combo.key == kUiKeyNone || combo.key == kUiKeyUndefined) return;  // matches nothing
  key_ = combo.key;
  ctrl_ = combo.modifiers & kUiModCtrl;
  alt_ = combo.modifiers & kUiModAlt;
  shift_ = combo.modifiers & kUiModShift;
  win_ = combo.modifiers & kUiModWin;
}

bool mnsShortcutMatch(const std::string& shortcut, uint32_t keyCode, bool ctrl, bool alt, bool shift, bool win) {
  return MnsShortcut(QString::fromStdString(shortcut)).matches(keyCode, ctrl, alt, shift, win);
}

void mnsAppendShortcutModifiers(uint32_t, bool ctrl, bool alt, bool shift, bool win) {
  mnsShortcuts().text += uiKeyComboText(kUiKeyNone, mnsModifierWord(ctrl, alt, shift, win));
}

void mnsSetEditingShortcutMode(bool value) {
  mnsShortcuts().editing = value;
  mnsShortcuts().text.clear();
}

std::string mnsGetShortcutKeyPressed() { return mnsShortcuts().text; }

bool mnsIsEditingShortcut() { return mnsShortcuts().editing; }

bool mnsHandleMacroShortcut(QWindow*, uint32_t action, uint32_t keyCode, uint16_t modifiers) {
  if (action != 1) return false;
  if (!mnsOnMainThread()) {
    XLOGF_W("{}: called off the GUI thread, ignored", __func__);
    return false;
  }
  MnsShortcutState& st = mnsShortcuts();
  const bool ctrl = modifiers & kModCtrl, alt = modifiers & kModAlt, shift = modifiers & kModShift,
             win = modifiers & kModWin;
  if (st.editing) {
    st.text.clear();
    if ((keyCode >= kKeyShift && keyCode <= kKeyAlt) || keyCode == kKeyWin) return false;
    if (ctrl || alt || shift) {
      mnsAppendShortcutModifiers(keyCode, ctrl, alt, shift, win);
    } else if (keyCode == kKeyZero) {
      mnsCallQml("fStopMacro");
      return false;
    }
    st.text += uiKeyNameFromCode(keyCode);
    return false;
  }
  const MnsPlayerHooks hooks = mnsPlayerHooks();
  // The "Cannot run multiple macros" dialog switches shortcuts off as every dialog does, yet it is part of
  // this very check: while it is the only thing that does, the playing macro's own shortcut still stops
  // the macro and other macros' shortcuts still meet the open dialog.
  const bool offByConflictDialogOnly = st.conflictDialog && UiDialogWindow::shortcutHolds() <= 1;
  if ((hooks.isEditingTextfield && hooks.isEditingTextfield()) || !hooks.isShortcutsEnabled ||
      (!hooks.isShortcutsEnabled() && !offByConflictDialogOnly))
    return false;
  st.text.clear();
  mnsAppendShortcutModifiers(keyCode, ctrl, alt, shift, win);
  st.text += uiKeyNameFromCode(keyCode);

  MnsContext& ctx = mnsCtx();
  const std::shared_ptr<MnsMacroViewModel> model = ctx.macroViewModel;
  if (!model) return false;
  const auto matches = [&](const MnsMacroInfo& r) {
    return !r.isFolder && r.shortcut.matches(keyCode, ctrl, alt, shift, win);
  };
  const auto& rows = model->rows();
  const auto hit = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return matches(*r); });
  if (hit == rows.end()) return false;
  int32_t playing = -1;
  {
    std::lock_guard<std::mutex> lock(ctx.mutex);
    playing = ctx.playingMacroIndex;
  }
  if (playing == -1) {
    mnsCallQml("fCloseMacroManagerWindow");
    mnsPlayMacro((*hit)->name.toStdString(), 0);
    return true;
  }
  if (playing < model->rowCount() && matches(*rows[static_cast<size_t>(playing)])) {
    mnsCallQml("fStopMacro");
    return true;
  }
  mnsShowConflictDialog();
  return true;
}

void mnsCloseMacroManager() {
  if (!mnsOnMainThread()) {
    mnsPostToMain([] { mnsCloseMacroManager(); });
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
