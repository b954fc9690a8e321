// The key-mapping editor's QML backend and its overlay, in their first form.
#include <QObject>
#include <QString>

#include "kmm/kmm.h"
#include "ui/ui.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_KMM;

void kmmCreateBackend() {
  // Made once and kept for the process's life, as the QML engine holds on to it.
  static QObject* backend = nullptr;
  if (!backend) {
    backend = new QObject();
    backend->setObjectName(QStringLiteral("kmmBackend"));
  }
  uiSetContextProperty(QStringLiteral("kmmBackend"), backend);
  XLOG_D("%s: first form published", __func__);
}

void kmmSetClipboardText(const std::string& text) {
  XLOGF_D("{}: {} bytes", __func__, text.size());
}

void kmmOverlaySetStaysOnTop(bool onTop) { XLOGF_D("{}({}): no overlay yet", __func__, onTop); }
