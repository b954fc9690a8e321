// A Scroll: the mouse wheel swipes from its point.
import QtQuick 2.15

KmmEditorItem {
    Rectangle {
        objectName: "scrollFace"
        width: 36
        height: 52
        radius: 18
        color: Qt.rgba(0.03, 0.04, 0.12, 0.75)
        border.color: UiTheme.colors.accentNormal
        border.width: 2
        Text { anchors.centerIn: parent; text: "\u2195"; color: UiTheme.colors.primary10; font: UiTheme.fonts.titleLarge }
    }
}
