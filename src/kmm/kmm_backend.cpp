// The key-mapping editor's QML backend and its overlay, in their first form.
#include <QObject>
#include <QString>

#include "kmm/kmm.h"
#include "kmm/kmm_cfg.h"
#include "kmm/kmm_internal.h"
#include "ui/ui.h"
#include "xpl/xpl.h"

static constexpr int kLogTag = XLOG_TAG_KMM;

void kmmCreateBackend() {
  // Made once and kept for the process's life, as the QML engine holds on to it.
  KmmContext& k = kmmCtx();
  QObject* backend = k.backend;
  if (!backend) {
    backend = new QObject();
    backend->setObjectName(QStringLiteral("kmmBackend"));
    k.backend = backend;
  }
  uiSetContextProperty(QStringLiteral("kmmBackend"), backend);
  XLOG_D("%s: first form published", __func__);
}

void kmmSetClipboardText(const std::string& text) {
  XLOGF_D("{}: {} bytes", __func__, text.size());
}

void kmmOverlaySetStaysOnTop(bool onTop) { XLOGF_D("{}({}): no overlay yet", __func__, onTop); }

void kmmOverlayMove(int x, int y) { XLOGF_D("{}({}, {}): no overlay yet", __func__, x, y); }

void kmmOverlaySetGeometry(int x, int y, int width, int height) {
  XLOGF_D("{}({}, {}, {}, {}): no overlay yet", __func__, x, y, width, height);
}

void kmmOverlayUpdateVisibility(bool show) { XLOGF_D("{}({}): no overlay yet", __func__, show); }

void kmmEditorRelayoutWindow() { XLOG_D("%s: no editor window yet", __func__); }

void kmmEditorClose() { XLOG_D("%s: no editor window yet", __func__); }

void kmmOverlayInit(QQuickWindow*, std::function<void()>) { XLOG_D("kmmOverlayInit: no overlay yet"); }

void kmmOverlayRebuild(const KmmCfg& cfg) {
  XLOGF_D("kmmOverlayRebuild({}): no overlay yet", cfg.package);
}

void kmmEditorCreateComponents(QQuickWindow*) { XLOG_D("kmmEditorCreateComponents: no editor window yet"); }

void kmmEditorSetDirty() { XLOG_D("kmmEditorSetDirty: no editor window yet"); }
