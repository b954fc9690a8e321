// The tooltip window of UiToolTip: a frameless, always-on-top window that takes no focus, with a
// shadowed rounded box holding the text (plain, wrapped). At most 160 wide unless pDisableWrapping;
// PCamColor, when program code sets it, is the colour set (background, border, text) in place of the
// theme's.
import QtQuick 2.15
import UiToolTipControl 1.0

UiToolTipWindow {
    id: iTip

    property string toolTipText: ""
    property var shortcutMap: []
    // What the box shows; the shortcut tooltip adds its lines.
    property string pShownText: toolTipText
    property bool pDisableWrapping: false
    property real pMaximumWidth: 160
    readonly property QtObject pColors: (iTip.PCamColor && iTip.PCamColor.background !== undefined)
                                       ? iTip.PCamColor : UiTheme.tooltips.colors.accent

    flags: Qt.ToolTip | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint | Qt.WindowDoesNotAcceptFocus
    color: "transparent"
    // Whole pixels, rounded up: a window a fraction narrower than its text would wrap it.
    width: Math.ceil(pDisableWrapping ? pWantedWidth : Math.min(pMaximumWidth, pWantedWidth))
    height: Math.ceil(iText.implicitHeight + iBox.verticalPaddings + 2 * iShadow.shadowThickness)
    readonly property real pWantedWidth: iMeasure.implicitWidth + iBox.horizontalPaddings + 2 * iShadow.shadowThickness

    // The text on one line, to measure the width it wants.
    Text {
        id: iMeasure
        visible: false
        text: iTip.pShownText
        textFormat: Text.PlainText
        font: UiTheme.fonts.bodyExtraSmall
    }

    UiShadowContainer {
        id: iShadow
        opaqueColor: iTip.pColors.background
        glowRadius: 3
        cornerRadius: 6

        Rectangle {
            id: iBox
            objectName: "toolTipBox"
            readonly property real horizontalPaddings: 16
            readonly property real verticalPaddings: 8
            anchors.fill: parent
            radius: 4
            color: iTip.pColors.background
            border.width: 1
            border.color: iTip.pColors.border

            Text {
                id: iText
                objectName: "toolTipText"
                anchors.fill: parent
                anchors.leftMargin: iBox.horizontalPaddings / 2
                anchors.rightMargin: iBox.horizontalPaddings / 2
                anchors.topMargin: iBox.verticalPaddings / 2
                text: iTip.pShownText
                textFormat: Text.PlainText
                font: UiTheme.fonts.bodyExtraSmall
                color: iTip.pColors.text
                wrapMode: iTip.pDisableWrapping ? Text.NoWrap : Text.Wrap
            }
        }
    }
}
