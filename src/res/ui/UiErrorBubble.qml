// The error bubble of a text field: a pop-up that never takes the focus from the field, showing the
// field's error text (plain) in a danger-coloured box with an arrow pointing down at the field.
// fPlaceOver(item) puts it above the item, centred on it; fPlaceBeside(item) right of the item, level
// with it and without the arrow (a field in a list, whose row above stays readable); the field
// destroys it when it is no longer wanted.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtQuick.Shapes 1.15
import QtQuick.Window 2.15

UiWindowedPopup {
    id: iBubble

    property string pText: ""
    // The arrow pointing down at the field (fPlaceOver).
    property bool pPointsDown: true

    // The bubble's place for a field at global (fieldX, fieldY), fieldWidth wide: centred on it, its
    // content's lower edge 12 pixels above the field, so the arrow ends 4 pixels above it.
    function fPosition(fieldX, fieldY, fieldWidth) {
        return Qt.point(fieldX - width / 2 + fieldWidth / 2, fieldY - height + shadowThickness - 12)
    }

    function fPlaceOver(item) {
        if (item.Window.window)
            screen = item.Window.window.screen
        var global = item.mapToGlobal(0, 0)
        var place = fPosition(global.x, global.y, item.width)
        x = place.x
        y = place.y
        pPointsDown = true
    }
    function fPlaceBeside(item) {
        if (item.Window.window)
            screen = item.Window.window.screen
        var global = item.mapToGlobal(0, 0)
        x = global.x + item.width + 4 - shadowThickness
        y = global.y + item.height / 2 - height / 2
        pPointsDown = false
    }

    closeOnPressOutside: false
    opaqueColor: UiTheme.colors.dangerDark
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowDoesNotAcceptFocus
    contentWidth: Math.min(iColumn.implicitWidth, 200)
    contentHeight: iColumn.implicitHeight

    UiColumnLayout {
        id: iColumn
        width: parent.width
        color: UiTheme.colors.dangerDark
        border.width: 1
        border.color: UiTheme.colors.dangerNormal
        topPadding: 4
        bottomPadding: 4
        leftPadding: 8
        rightPadding: 8

        Text {
            Layout.fillWidth: true
            Layout.maximumWidth: 200 - iColumn.leftPadding - iColumn.rightPadding
            text: iBubble.pText
            textFormat: Text.PlainText
            font: UiTheme.fonts.bodyExtraSmall
            color: UiTheme.colors.primary10
            wrapMode: Text.Wrap
        }
    }

    Shape {
        visible: iBubble.pPointsDown
        x: (iColumn.width - 16) / 2
        y: iColumn.height
        width: 16
        height: 8

        ShapePath {
            strokeWidth: 1
            strokeColor: UiTheme.colors.dangerNormal
            fillColor: UiTheme.colors.dangerNormal
            startX: 0; startY: 0
            PathLine { x: 8; y: 8 }
            PathLine { x: 16; y: 0 }
        }
    }
}
