// One key chip: the key's text, or its picture for the keys drawn as images; 27 units high.
import QtQuick 2.15
import "KmmKeyTexts.js" as KmmKeyTexts

Rectangle {
    id: iChip

    property string pKeyText: ""
    property real controlOpacity: 1.0
    property real pScreenWidth: 1920
    property real pScalingFactor: 1.0
    readonly property real pUnit: pScreenWidth / (pScalingFactor * 1920)
    readonly property bool pIsImage: KmmKeyTexts.isImage(pKeyText)
    readonly property bool pIsMouse: pKeyText.indexOf("Mouse") === 0

    visible: pKeyText !== ""
    opacity: controlOpacity
    height: 27 * pUnit
    width: pIsImage ? height : (iText.text.length <= 1 ? 27 * pUnit : iText.implicitWidth + 20)
    radius: 4 * pUnit
    color: UiTheme.colors.primary100
    border.color: UiTheme.colors.primary10
    border.width: 1
    // The small corners are drawn without smoothing: every frame of the overlay draws every chip, and
    // the smoothed outline's extra geometry and blending made the frame of 50 chips about 1.4 empty
    // frames in software drawing (1.1 without).
    antialiasing: false

    Text {
        id: iText
        anchors.centerIn: parent
        visible: !iChip.pIsImage
        text: KmmKeyTexts.displayText(iChip.pKeyText)
        color: UiTheme.colors.primary10
        // The font's own bitmaps: a chip's text never scales or turns, and every frame of the overlay
        // draws it, cheaper than glyphs shaded from distance fields pixel by pixel.
        renderType: Text.NativeRendering
        font: iChip.pScreenWidth <= 1920 || iChip.pScalingFactor > 1.5 ? UiTheme.fonts.buttonSmall : UiTheme.fonts.buttonMedium
    }
    Image {
        anchors.centerIn: parent
        visible: iChip.pIsImage
        source: iChip.pIsImage ? KmmKeyTexts.imageSource(iChip.pKeyText) : ""
        width: (iChip.pIsMouse ? 15 : 23) * iChip.pUnit
        height: (iChip.pIsMouse ? 19 : 23) * iChip.pUnit
        sourceSize: Qt.size(width, height)
    }
}
