// A check box: the indicator image pSize.iconAsset + "On"/"Off" (+ "_hover"), centred on the first
// line of a wrapping text, or centred in the box when there is no text.
import QtQuick 2.15
import QtQuick.Controls 2.15

CheckBox {
    id: iBox

    property QtObject pSize

    padding: 0
    spacing: pSize.spacing
    hoverEnabled: true
    opacity: enabled ? 1.0 : 0.4

    indicator: UiImage {
        x: iBox.text !== "" ? iBox.leftPadding : iBox.leftPadding + (iBox.availableWidth - width) / 2
        y: iBox.topPadding + (iBox.availableHeight / Math.max(1, iLabel.lineCount) - height) / 2
        width: iBox.pSize.iconWidth
        height: iBox.pSize.iconHeight
        pImageWidth: iBox.pSize.iconWidth
        pImageHeight: iBox.pSize.iconHeight
        asset: iBox.pSize.iconAsset + (iBox.checked ? "On" : "Off") + (iBox.hovered ? "_hover" : "")
    }

    contentItem: Text {
        id: iLabel
        leftPadding: iBox.text !== "" ? iBox.indicator.width + iBox.spacing : 0
        text: iBox.text
        textFormat: Text.PlainText
        font: iBox.pSize.textFont
        color: UiTheme.colors.primary20
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
    }
}
