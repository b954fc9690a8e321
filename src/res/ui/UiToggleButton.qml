// A switch: the indicator image pSize.iconAsset + "On"/"Off" (+ "_hover") centred in the height, then
// one line of text. Only the indicator sets the pointer shape and shows the tooltip.
import QtQuick 2.15
import QtQuick.Controls 2.15
import UiToolTipControl 1.0

Switch {
    id: iToggle

    property QtObject pSize: UiTheme.toggleButtons.sizes.medium
    property var pMouseCursor

    padding: 0
    spacing: pSize.spacing
    hoverEnabled: true
    opacity: enabled ? 1.0 : 0.4
    // A press on the indicator ends the tooltip.
    UiToolTip.visible: iIndicatorArea.containsMouse && !pressed

    indicator: UiImage {
        x: iToggle.text !== "" ? iToggle.leftPadding : iToggle.leftPadding + (iToggle.availableWidth - width) / 2
        y: iToggle.topPadding + (iToggle.availableHeight - height) / 2
        width: iToggle.pSize.iconWidth
        height: iToggle.pSize.iconHeight
        pImageWidth: iToggle.pSize.iconWidth
        pImageHeight: iToggle.pSize.iconHeight
        asset: iToggle.pSize.iconAsset + (iToggle.checked ? "On" : "Off") + (iToggle.hovered ? "_hover" : "")

        MouseArea {
            id: iIndicatorArea
            anchors.fill: parent
            hoverEnabled: true
            onPressed: mouse.accepted = false
        }
        Binding {
            target: iIndicatorArea
            property: "cursorShape"
            value: iToggle.pMouseCursor
            when: iToggle.pMouseCursor !== undefined
        }
    }

    contentItem: Text {
        leftPadding: iToggle.text !== "" ? iToggle.indicator.width + iToggle.spacing : 0
        text: iToggle.text
        textFormat: Text.PlainText
        font: iToggle.pSize.textFont
        color: UiTheme.colors.primary20
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        maximumLineCount: 1
    }
}
