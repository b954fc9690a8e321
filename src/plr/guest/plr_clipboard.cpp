// The clipboard between host and guest. Host text copied by another program reaches the guest once the
// player is Ready (and the guest starts with the host's text); text the guest copies is put on the
// host clipboard by the player, and is therefore never sent back. Clipboard text is never logged.
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>

#include "gcall/gcall.h"
#include "kmm/kmm.h"
#include "plr/guest/plr_guest.h"
#include "plr/plr.h"

static constexpr int kLogTag = XLOG_TAG_PLR;

namespace {

constexpr int kPlrClipboardMaxUnits = 4000;
constexpr int kPlrClipboardMaxBytes = 4000;

// The application's clipboard; null in a process without a GUI application (tools, some tests).
QClipboard* plrClipboard() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard() : nullptr;
}

}  // namespace

std::string plrClipboardTextForGuest(const QString& text) {
  QString units = text.left(kPlrClipboardMaxUnits);
  // A cut between the two halves of a surrogate pair would leave half a character.
  if (units.size() == kPlrClipboardMaxUnits && text.size() > kPlrClipboardMaxUnits && QChar(units.back()).isHighSurrogate())
    units.chop(1);
  QByteArray utf8 = units.toUtf8();
  if (utf8.size() > kPlrClipboardMaxBytes) {
    // Back to the first byte of the character the cut would split (continuation bytes are 10xxxxxx).
    int end = kPlrClipboardMaxBytes;
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    utf8.truncate(end);
  }
  return utf8.toStdString();
}

void plrSendClipboardToGuest() {
  QClipboard* clipboard = plrClipboard();
  if (!clipboard) return;
  const std::string text = plrClipboardTextForGuest(clipboard->text());
  XLOGF_D("{}: {} bytes", __func__, text.size());
  gcallSetClipboardTextRpc(text.c_str());
}

// The clipboard's dataChanged handler (main thread).
void plrOnClipboardChanged() {
  QClipboard* clipboard = plrClipboard();
  if (!clipboard) return;
  if (plrGetState() == PLR_STATE_READY && !clipboard->ownsClipboard()) plrSendClipboardToGuest();
  kmmSetClipboardText(clipboard->text().toStdString());
}

void plrSetHostClipboardText(const std::string& text) {
  const QString qtext = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
  plrPostToMainKeyed("host clipboard", [qtext] {
    QClipboard* clipboard = plrClipboard();
    if (!clipboard) return;
    clipboard->setText(qtext, QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->setText(qtext, QClipboard::Selection);
  });
}
