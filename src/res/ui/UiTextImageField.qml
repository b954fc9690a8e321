// A text field that is read-only until its user makes it editable (pReadOnly false): read-only it is a
// plain text without background or border; editable it is drawn as a field with an image button at its
// right end, which makes it read-only again and emits clicked.
import QtQuick 2.15
import UiToolTipControl 1.0

UiTextField {
    id: iField

    property string pAsset: ""
    property bool pReadOnly: true
    property string pImageTooltip: ""

    signal clicked()

    readOnly: pReadOnly
    rightPadding: 20

    background: Rectangle {
        color: iField.pReadOnly ? "transparent" : iField.pColorState.background
        border.width: iField.pReadOnly ? 0 : 1
        border.color: iField.pColorState.border
    }

    UiImageButton {
        objectName: "imageButton"
        visible: !iField.pReadOnly
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        width: 12
        height: 12
        pImageWidth: 12
        pImageHeight: 12
        asset: iField.pAsset
        UiToolTip.text: iField.pImageTooltip
        onClicked: {
            iField.pReadOnly = true
            iField.clicked()
        }
    }
}
