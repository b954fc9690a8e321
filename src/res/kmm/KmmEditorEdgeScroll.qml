// An Edge Scroll: the pointer at the picture's edges drags the view from its point.
import QtQuick 2.15

KmmEditorItem {
    Rectangle {
        objectName: "edgeScrollFace"
        width: 52
        height: 52
        radius: 6
        color: Qt.rgba(0.03, 0.04, 0.12, 0.75)
        border.color: UiTheme.colors.accentNormal
        border.width: 2
        Text { anchors.centerIn: parent; text: "\u2194"; color: UiTheme.colors.primary10; font: UiTheme.fonts.titleLarge }
    }
}
