// Macro shortcuts: the key presses the player's own shortcuts left play, stop or refuse macros, or
// become the text of a shortcut being edited; the player's notices about the manager window.
#include "mns/mns_shortcuts.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <QWindow>

#include "mns/mns_context.h"
#include "mns/mns_view_model.h"
#include "ui/ui_types.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_MNS;

namespace {

constexpr uint16_t kModCtrl = 0x02, kModAlt = 0x04, kModShift = 0x08, kModWin = 0x10;
constexpr UiKeyCode kKeyUndefined = 1, kKeyShift = 6, kKeyCtrl = 7, kKeyAlt = 8, kKeyZero = 36, kKeyWin = 72;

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

// No key name is longer than this: a longer part is an unknown name without a look-up.
constexpr int kMaxKeyNameLength = 32;

// The start of a name for a log line: a part may be a file's whole size.
std::string mnsShortcutLogText(QStringView text) {
  constexpr int kShown = 40;
  std::string shown = text.left(kShown).toString().toStdString();
  if (text.size() > kShown) shown += "...";
  return xlogEscape(shown);
}

// The modifier a part names (Ctrl, Alt, Shift, Win), or 0: compared in place, without a look-up.
UiKeyCode mnsShortcutModifierName(QStringView part) {
  static const std::pair<QString, UiKeyCode> modifiers[] = {
      {QString::fromStdString(uiKeyNameFromCode(kKeyCtrl)), kKeyCtrl},
      {QString::fromStdString(uiKeyNameFromCode(kKeyAlt)), kKeyAlt},
      {QString::fromStdString(uiKeyNameFromCode(kKeyShift)), kKeyShift},
      {QString::fromStdString(uiKeyNameFromCode(kKeyWin)), kKeyWin}};
  for (const auto& [name, code] : modifiers)
    if (part.size() == name.size() && part.compare(name, Qt::CaseInsensitive) == 0) return code;
  return 0;
}

}  // namespace

// The key is the last part that is not a modifier (an unknown name counts as "Undefined", which never
// matches); each modifier named anywhere is held. Reading from the end finds the key with one look-up
// and the rest by comparing with the four modifier names, and stops once nothing can change, so a text
// of millions of names is read in one pass and logs one line at most.
MnsShortcut::MnsShortcut(const QString& text) : text_(text) {
  UiKeyCode key = 0;  // 0 while no key part has been met
  bool held[4] = {false, false, false, false};
  const UiKeyCode modifierCodes[4] = {kKeyCtrl, kKeyAlt, kKeyShift, kKeyWin};
  const QStringView all(text_);
  for (qsizetype end = all.size(); end >= 0;) {
    const qsizetype plus = end == 0 ? -1 : all.lastIndexOf(u'+', end - 1);
    const QStringView part = all.mid(plus + 1, end - plus - 1).trimmed();
    end = plus;
    if (part.isEmpty()) continue;
    if (const UiKeyCode modifier = mnsShortcutModifierName(part)) {
      for (int i = 0; i < 4; ++i) held[i] = held[i] || modifierCodes[i] == modifier;
      if (key != 0 && held[0] && held[1] && held[2] && held[3]) break;
      continue;
    }
    if (key != 0) continue;  // an earlier key part: the last one wins
    key = part.size() > kMaxKeyNameLength ? kKeyUndefined : uiKeyCodeFromName(part.toString().toStdString());
    if (key == kKeyUndefined) {
      XLOG_W("%s: Unknown shortcut key name: %s", __func__, mnsShortcutLogText(part).c_str());
      return;  // never matches, whatever else the text names
    }
  }
  if (key == 0) return;  // modifiers only, or empty
  key_ = key;
  ctrl_ = held[0];
  alt_ = held[1];
  shift_ = held[2];
  win_ = held[3];
}

bool mnsShortcutMatch(const std::string& shortcut, uint32_t keyCode, bool ctrl, bool alt, bool shift, bool win) {
  return MnsShortcut(QString::fromStdString(shortcut)).matches(keyCode, ctrl, alt, shift, win);
}

void mnsAppendShortcutModifiers(uint32_t, bool ctrl, bool alt, bool shift, bool win) {
  std::string& text = mnsShortcuts().text;
  const std::pair<bool, UiKeyCode> held[] = {{ctrl, kKeyCtrl}, {alt, kKeyAlt}, {shift, kKeyShift}, {win, kKeyWin}};
  for (const auto& [on, code] : held)
    if (on) text += uiKeyNameFromCode(code) + " + ";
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
  if ((hooks.isEditingTextfield && hooks.isEditingTextfield()) || !hooks.isShortcutsEnabled ||
      !hooks.isShortcutsEnabled())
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
