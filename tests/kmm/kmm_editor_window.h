// The key-mapping editor's real windows in a test program on a virtual X display: the player's window the
// editor stands over, the editor window made as the side bar makes it, and items found by name.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRect>
#include <QString>
#include <QUrl>

#include "kmm/kmm_backend.h"
#include "kmm/kmm_editor.h"
#include "kmm/kmm_overlay.h"
#include "kmm_test_env.h"
#include "ui/ui.h"
#include "ui_test_support.h"

namespace kmmtest {

// An item under `root` in the visual tree (a list's rows are no QObject children of it).
inline QQuickItem* findIn(QQuickItem* root, const QString& name) {
  if (!root) return nullptr;
  if (root->objectName() == name) return root;
  for (QQuickItem* child : root->childItems())
    if (QQuickItem* found = findIn(child, name)) return found;
  return nullptr;
}

inline QQuickItem* findItem(QQuickWindow* window, const QString& name) {
  if (QQuickItem* found = findIn(window->contentItem(), name)) return found;
  return window->findChild<QQuickItem*>(name, Qt::FindChildrenRecursively);
}

// The player's window at `geometry`, shown, with the key-mapping backend, overlay and editor components
// made for it. Called once per program.
inline QQuickWindow* makePlayerWindow(const QRect& geometry) {
  lkvtest::uiTestApp();
  rendererReplay();  // the configuration
  uiInit();
  kmmCreateBackend();
  auto* w = new QQuickWindow();
  w->setGeometry(geometry);
  w->show();
  kmmOverlayInit(w, {});
  kmmEditorCreateComponents(w);
  return w;
}

// The editor window over `player` for the package in front, started and laid out as the side bar does
// it, shown and drawn; null (and the test failed) when it is not.
inline QQuickWindow* openEditorWindow(QQuickWindow* player) {
  QQmlComponent component(uiGetQmlEngine(), QUrl(QStringLiteral("qrc:/KmmEditorWindow.qml")));
  auto* editor = qobject_cast<QQuickWindow*>(component.create());
  EXPECT_NE(editor, nullptr) << component.errorString().toStdString();
  if (!editor) return nullptr;
  editor->setParent(player);
  editor->setTransientParent(player);
  kmmEditorStart(true);
  QMetaObject::invokeMethod(editor, "fRelayoutWindow");
  QMetaObject::invokeMethod(editor, "fReinitWindow");
  EXPECT_TRUE(lkvtest::uiShowAndWait(editor));
  return editor;
}

}  // namespace kmmtest
