// The text button: metrics from pSize, colours from the state of pColor (click, hover, normal), an
// optional icon before the text. A text cut by a narrow layout shows whole in the tooltip.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import UiToolTipControl 1.0

Button {
    id: iButton

    property QtObject pSize
    property QtObject pColor
    property QtObject pColorState: pressed ? pColor.click : hovered ? pColor.hover : pColor.normal
    property string asset: ""
    property string extn: ".svg"

    text: qsTr("Label")
    hoverEnabled: true
    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: pSize.height
    leftPadding: pSize.horizontalPadding
    rightPadding: pSize.horizontalPadding
    topPadding: 0
    bottomPadding: 0
    spacing: pSize.spacing
    font: pSize.textFont

    UiToolTip.text: text
    UiToolTip.visible: hovered && iLabel.truncated

    background: Rectangle {
        readonly property bool pHasGradient: iButton.pColorState.borderGradient !== null
                                             && iButton.pColorState.borderGradient !== undefined
        radius: iButton.pSize.radius
        color: pHasGradient ? "transparent" : iButton.pColorState.background
        border.width: pHasGradient ? 0 : 1
        border.color: iButton.pColorState.borderColor
        gradient: pHasGradient ? iButton.pColorState.borderGradient : null
        layer.enabled: pHasGradient
        layer.smooth: true

        // Over the gradient, one pixel in: the gradient shows as the border.
        Rectangle {
            visible: parent.pHasGradient
            anchors.fill: parent
            anchors.margins: 1
            radius: Math.max(0, iButton.pSize.radius - 1)
            color: iButton.pColorState.background
        }
    }

    contentItem: RowLayout {
        spacing: iButton.spacing

        UiImage {
            visible: iButton.asset !== ""
            Layout.preferredWidth: iButton.pSize.iconWidth
            Layout.preferredHeight: iButton.pSize.iconHeight
            Layout.alignment: Qt.AlignVCenter
            asset: iButton.asset
            extn: iButton.extn
            pImageWidth: iButton.pSize.iconWidth
            pImageHeight: iButton.pSize.iconHeight
        }

        Text {
            id: iLabel
            Layout.fillWidth: true
            Layout.fillHeight: true
            text: iButton.text
            textFormat: Text.PlainText
            font: iButton.font
            color: iButton.pColorState.textColor
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }
}
