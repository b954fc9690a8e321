// One key chip: the key's text, or its picture for the keys drawn as images; 27 units high.
import QtQuick 2.15
import KmmOverlayChipFace 1.0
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
    // The face below draws the whole chip; the root only holds its shape, size and opacity.
    color: "transparent"

    // The face is drawn at the fraction of a pixel the chip stands on.
    onXChanged: iFace.followScenePosition()
    onYChanged: iFace.followScenePosition()

    // Measures the key's text for the chip's width; the face draws it.
    Text {
        id: iText
        visible: false
        text: KmmKeyTexts.displayText(iChip.pKeyText)
        renderType: Text.NativeRendering
        font: iChip.pScreenWidth <= 1920 || iChip.pScalingFactor > 1.5 ? UiTheme.fonts.buttonSmall : UiTheme.fonts.buttonMedium
    }
    // Every frame of the overlay draws every chip: the face is one picture of the whole chip from the
    // shared atlas, so all chips are drawn together, and an opacity change draws the same pictures.
    KmmOverlayChipFace {
        id: iFace
        anchors.fill: parent
        radius: iChip.radius
        color: UiTheme.colors.primary100
        borderColor: UiTheme.colors.primary10
        borderWidth: 1
        text: iChip.pIsImage ? "" : iText.text
        textColor: UiTheme.colors.primary10
        font: iText.font
        picture: iChip.pIsImage ? KmmKeyTexts.imageSource(iChip.pKeyText) : ""
        pictureSize: Qt.size((iChip.pIsMouse ? 15 : 23) * iChip.pUnit, (iChip.pIsMouse ? 19 : 23) * iChip.pUnit)
    }
}
