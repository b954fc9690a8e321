// A thin progress bar: a 6-pixel track in the tint colour with Qt's standard bar drawing in the
// accent colour (indeterminate while visible and indeterminate).
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.impl 2.15

ProgressBar {
    id: iProgress

    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 6
        y: (iProgress.height - height) / 2
        height: 6
        color: UiTheme.colors.overLayTint
    }

    contentItem: ProgressBarImpl {
        implicitWidth: 116
        implicitHeight: 6
        scale: iProgress.mirrored ? -1 : 1
        progress: iProgress.position
        indeterminate: iProgress.visible && iProgress.indeterminate
        color: UiTheme.colors.accentNormal
    }
}
