#include "kmm/kmm_overlay_chip.h"

#include <QCoreApplication>
#include <QHash>
#include <QImage>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QSGTexture>
#include <QtQml>

#include <cmath>
#include <memory>

namespace {

// A texture node that owns the texture it shows and lets it go only after it shows the next one.
class KmmChipFaceNode : public QSGSimpleTextureNode {
 public:
  void show(QSGTexture* texture) {
    std::unique_ptr<QSGTexture> old = std::move(texture_);
    texture_.reset(texture);
    setTexture(texture);
  }

 private:
  std::unique_ptr<QSGTexture> texture_;
};

// Pictures of the keys shown as images, by name and size: a rebuild shows the same few again.
// Each window draws on a thread of its own: the cache is shared under a lock.
QImage kmmChipPicture(const QUrl& source, const QSize& size) {
  static QMutex lock;
  static QHash<QString, QImage> cache;
  const QMutexLocker locked(&lock);
  const QString key = source.toString() + QLatin1Char(' ') + QString::number(size.width()) + QLatin1Char('x') +
                      QString::number(size.height());
  const auto known = cache.constFind(key);
  if (known != cache.cend()) return *known;
  const QImage loaded(source.scheme() == QLatin1String("qrc") ? QLatin1Char(':') + source.path() : source.toLocalFile());
  const QImage scaled = loaded.isNull() ? QImage() : loaded.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  cache.insert(key, scaled);
  return scaled;
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

// The face's fields are written on the GUI thread and read (and `stale_` cleared) by the render thread
// in updatePaintNode, which Qt calls only while it holds the GUI thread in its synchronisation of the
// two: a wait on Qt's own futex-based locks, which the thread checker cannot see. In that build each
// turn on the fields is marked on the face itself, so the tool sees the order Qt keeps.
void KmmOverlayChipFace::handOver() const {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<KmmOverlayChipFace*>(this));
  __tsan_release(const_cast<KmmOverlayChipFace*>(this));
#endif
}

KmmOverlayChipFace::KmmOverlayChipFace(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

void KmmOverlayChipFace::geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChanged(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) {
    handOver();
    stale_ = true;
    handOver();
    update();
  }
  followScenePosition();
}

void KmmOverlayChipFace::followScenePosition() {
  handOver();
  const qreal scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const QPointF at = mapToScene(QPointF()) * scale;
  const QPointF phase(at.x() - std::floor(at.x()), at.y() - std::floor(at.y()));
  constexpr qreal kSame = 1e-6;
  if (std::abs(phase.x() - phase_.x()) < kSame && std::abs(phase.y() - phase_.y()) < kSame) return;
  phase_ = phase;
  stale_ = true;
  handOver();
  update();
}

QImage KmmOverlayChipFace::render(qreal scale, const QPointF& phase) const {
  const QSizeF size(width() * scale, height() * scale);
  QImage image(int(std::ceil(phase.x() + size.width())), int(std::ceil(phase.y() + size.height())),
               QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.translate(phase);
  // The frame's edges are not smoothed: without a compositing manager the window is cut to the pixels
  // a chip covers whole, and a half-covered edge pixel would show black.
  painter.setRenderHint(QPainter::Antialiasing, false);
  const QRectF outer(QPointF(), size);
  const qreal r = std::min({radius_ * scale, size.width() / 2, size.height() / 2});
  QPainterPath frame;
  frame.addRoundedRect(outer, r, r);
  const qreal b = std::max<qreal>(0, borderWidth_ * scale);
  if (b > 0 && borderColor_.alpha() > 0) {
    painter.fillPath(frame, borderColor_);
    QPainterPath inner;
    const qreal ri = std::max<qreal>(0, r - b);
    inner.addRoundedRect(outer.adjusted(b, b, -b, -b), ri, ri);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillPath(inner, color_);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  } else {
    painter.fillPath(frame, color_);
  }
  if (!picture_.isEmpty()) {
    const QSize pictureSize = (pictureSize_ * scale).toSize();
    const QImage shown = pictureSize.isEmpty() ? QImage() : kmmChipPicture(picture_, pictureSize);
    if (!shown.isNull())
      painter.drawImage(QPointF((size.width() - shown.width()) / 2, (size.height() - shown.height()) / 2), shown);
  }
  if (!text_.isEmpty()) {
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.scale(scale, scale);
    painter.setFont(font_);
    painter.setPen(textColor_);
    painter.drawText(QRectF(0, 0, width(), height()), Qt::AlignCenter, text_);
  }
  return image;
}

QSGNode* KmmOverlayChipFace::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  handOver();
  auto* node = static_cast<KmmChipFaceNode*>(old);
  if (width() < 1 || height() < 1 || !window()) {
    delete node;
    return nullptr;
  }
  const qreal scale = window()->effectiveDevicePixelRatio();
  if (!node || stale_) {
    const QImage image = render(scale, phase_);
    // From the shared atlas: the faces of all chips are then one texture, drawn by one call.
    QSGTexture* texture = window()->createTextureFromImage(image, QQuickWindow::TextureCanUseAtlas);
    if (!texture) {
      delete node;
      return nullptr;
    }
    if (!node) {
      node = new KmmChipFaceNode();
      // One window pixel a texel.
      node->setFiltering(QSGTexture::Nearest);
    }
    node->show(texture);
    // The picture starts on the window pixel the face's corner lies in.
    node->setRect(QRectF(-phase_.x() / scale, -phase_.y() / scale, image.width() / scale, image.height() / scale));
    stale_ = false;
    handOver();
  }
  return node;
}

void kmmOverlayRegisterChipFace() {
  static const bool registered = [] {
    qmlRegisterType<KmmOverlayChipFace>("KmmOverlayChipFace", 1, 0, "KmmOverlayChipFace");
    return true;
  }();
  (void)registered;
}

// Known before any QML is loaded: the editor shows overlay chips too.
Q_COREAPP_STARTUP_FUNCTION(kmmOverlayRegisterChipFace)
