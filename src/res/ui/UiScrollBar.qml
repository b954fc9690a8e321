// A thin scroll bar: a 6-pixel handle, never shorter than it is thick, drawn when the policy is
// AlwaysOn or, AsNeeded, while the bar is hovered or active; hidden when AlwaysOff.
import QtQuick 2.15
import QtQuick.Controls 2.15

ScrollBar {
    id: iBar

    property QtObject pColor: UiTheme.scrollBars.colors.accent

    padding: 0
    hoverEnabled: true
    visible: policy !== ScrollBar.AlwaysOff
    minimumSize: orientation === Qt.Horizontal ? height / Math.max(1, width) : width / Math.max(1, height)

    background: Item {}

    contentItem: Rectangle {
        readonly property bool pDrawn: iBar.policy === ScrollBar.AlwaysOn
                                       || (iBar.policy === ScrollBar.AsNeeded && (iBar.hovered || iBar.active))
        implicitWidth: 6
        implicitHeight: 6
        color: !pDrawn ? "transparent" : iBar.hovered ? iBar.pColor.backgroundHover : iBar.pColor.background
    }
}
