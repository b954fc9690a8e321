// A radio button laid out as the check box; pHovered (bound to hovered, users may drive it) chooses
// the "_hover" image. No disabled opacity of its own beyond the image's: the text dims instead.
import QtQuick 2.15
import QtQuick.Controls 2.15

RadioButton {
    id: iRadio

    property QtObject pSize: UiTheme.radioButtons.sizes.medium
    property bool pHovered: hovered

    padding: 0
    spacing: pSize.spacing
    hoverEnabled: true

    indicator: UiImage {
        x: iRadio.text !== "" ? iRadio.leftPadding : iRadio.leftPadding + (iRadio.availableWidth - width) / 2
        y: iRadio.topPadding + (iRadio.availableHeight / Math.max(1, iLabel.lineCount) - height) / 2
        width: iRadio.pSize.iconWidth
        height: iRadio.pSize.iconHeight
        pImageWidth: iRadio.pSize.iconWidth
        pImageHeight: iRadio.pSize.iconHeight
        asset: iRadio.pSize.iconAsset + (iRadio.checked ? "On" : "Off") + (iRadio.pHovered ? "_hover" : "")
    }

    contentItem: Text {
        id: iLabel
        leftPadding: iRadio.text !== "" ? iRadio.indicator.width + iRadio.spacing : 0
        text: iRadio.text
        textFormat: Text.PlainText
        font: iRadio.pSize.textFont
        color: iRadio.enabled ? UiTheme.colors.primary20 : UiTheme.colors.primary40
        horizontalAlignment: Text.AlignLeft
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
    }
}
