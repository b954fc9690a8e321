// The face of a key chip of the overlay (its rounded frame with the key's text or picture), drawn once
// into a small picture that every frame shows as one textured rectangle.
#pragma once

#include <QColor>
#include <QFont>
#include <QQuickItem>
#include <QSizeF>
#include <QUrl>

// Every frame of the overlay draws every chip. Drawn directly, a chip is a rounded frame and a text
// above it: the scene graph cannot put the texts of two chips into one draw call (each lies on its own
// frame, which is drawn between them), so 50 chips took 51 draw calls a frame. The face's picture is
// kept in the scene graph's shared texture atlas, so the faces of all chips are drawn by one call; an
// opacity change draws the same pictures at another opacity, and a face is drawn anew only when what it
// shows changes.
class KmmOverlayChipFace : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY lookChanged)
  Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY lookChanged)
  Q_PROPERTY(QColor textColor READ textColor WRITE setTextColor NOTIFY lookChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY lookChanged)
  Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY lookChanged)
  Q_PROPERTY(qreal borderWidth READ borderWidth WRITE setBorderWidth NOTIFY lookChanged)
  Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY lookChanged)
  Q_PROPERTY(QUrl picture READ picture WRITE setPicture NOTIFY lookChanged)
  Q_PROPERTY(QSizeF pictureSize READ pictureSize WRITE setPictureSize NOTIFY lookChanged)

 public:
  explicit KmmOverlayChipFace(QQuickItem* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& v) { set(text_, v); }
  QFont font() const { return font_; }
  void setFont(const QFont& v) { set(font_, v); }
  QColor textColor() const { return textColor_; }
  void setTextColor(const QColor& v) { set(textColor_, v); }
  QColor color() const { return color_; }
  void setColor(const QColor& v) { set(color_, v); }
  QColor borderColor() const { return borderColor_; }
  void setBorderColor(const QColor& v) { set(borderColor_, v); }
  qreal borderWidth() const { return borderWidth_; }
  void setBorderWidth(qreal v) { set(borderWidth_, v); }
  qreal radius() const { return radius_; }
  void setRadius(qreal v) { set(radius_, v); }
  QUrl picture() const { return picture_; }
  void setPicture(const QUrl& v) { set(picture_, v); }
  QSizeF pictureSize() const { return pictureSize_; }
  void setPictureSize(const QSizeF& v) { set(pictureSize_, v); }

  // The face as drawn at `scale` device pixels per unit, its top-left corner `phase` device pixels into
  // the picture's first pixel: the picture a frame shows.
  QImage render(qreal scale, const QPointF& phase) const;
  // Looks where the face now stands on the window's pixels and draws it anew when that moved by a
  // fraction of a pixel. Chips stand on fractions of a pixel: the picture is drawn at the same fraction
  // and shown pixel for pixel, so that each window pixel shows what the chip's shape covers there (a
  // picture shown shifted would lose the frame's edge on some sides and, without a compositing manager,
  // leave corner pixels see-through, which show black). To be called when the face or an item holding
  // it has moved.
  Q_INVOKABLE void followScenePosition();

 signals:
  void lookChanged();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
  void geometryChanged(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  template <class T>
  void set(T& field, const T& value) {
    handOver();
    if (field == value) return;
    field = value;
    stale_ = true;
    handOver();
    update();
    emit lookChanged();
  }
  // Marks a turn of the GUI thread or the render thread on the face's fields (see the source).
  void handOver() const;

  QString text_;
  QFont font_;
  QColor textColor_ = Qt::black;
  QColor color_ = Qt::white;
  QColor borderColor_ = Qt::transparent;
  qreal borderWidth_ = 0;
  qreal radius_ = 0;
  QUrl picture_;
  QSizeF pictureSize_;
  // Where the face's top-left corner stands inside a window pixel, in device pixels.
  QPointF phase_;
  // What the scene graph shows is older than the properties.
  bool stale_ = true;
};

// Makes the face known to QML ("import KmmOverlayChipFace 1.0"); once per process, also done when the
// application is made.
void kmmOverlayRegisterChipFace();
