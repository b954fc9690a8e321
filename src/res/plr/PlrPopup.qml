// A pop-up or menu of the side bar or the top bar: a windowed pop-up (it goes when the user clicks into
// another window) whose framed column holds an optional title and the children. A window of its own, so
// it shows above the render window and may reach beyond the main window; kept on the screen.
// A child text that wraps sets its width to the column's width less its margins: one that first
// measured itself unwrapped would change its height while the pop-up reads the column's height.
import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15

UiWindowedPopup {
    id: iPopup

    property string pTitle: ""
    title: pTitle !== "" ? pTitle : qsTr("Pop-up")
    property real pWidth: 240
    default property alias pChildren: iColumn.data

    contentWidth: pWidth
    contentHeight: iColumn.implicitHeight + 12

    function fClampToScreen(item, nx, ny) {
        var s = item.Window.window ? item.Window.window.screen : null
        if (s) {
            nx = Math.max(s.virtualX, Math.min(nx, s.virtualX + s.desktopAvailableWidth - width))
            ny = Math.max(s.virtualY, Math.min(ny, s.virtualY + s.desktopAvailableHeight - height))
        }
        x = Math.round(nx)
        y = Math.round(ny)
    }

    // Beside `anchorItem` (a button of the side bar): the pop-up's right edge touches the side bar's left
    // edge and its top is at the button's top, moved up where the screen ends.
    function fPlaceBeside(anchorItem, sidebarItem) {
        var button = anchorItem.mapToGlobal(0, 0)
        var bar = sidebarItem.mapToGlobal(0, 0)
        fClampToScreen(sidebarItem, bar.x - width + shadowThickness, button.y - shadowThickness)
    }
    // Below `anchorItem` (a button of the top bar), its right edge at the button's right edge.
    function fPlaceBelow(anchorItem) {
        var button = anchorItem.mapToGlobal(0, 0)
        fClampToScreen(anchorItem, button.x + anchorItem.width - width + shadowThickness,
                       button.y + anchorItem.height - shadowThickness)
    }

    Rectangle {
        anchors.fill: parent
        color: UiTheme.colors.primary70
        border.width: 1
        border.color: UiTheme.colors.primary50
    }

    ColumnLayout {
        id: iColumn
        width: iPopup.pWidth
        spacing: 10

        Item { Layout.preferredHeight: 2 }
        Text {
            objectName: "popupTitle"
            Layout.leftMargin: 12
            Layout.rightMargin: 12
            Layout.fillWidth: true
            visible: iPopup.pTitle !== ""
            text: iPopup.pTitle
            textFormat: Text.PlainText
            font: UiTheme.fonts.titleSmall
            color: UiTheme.colors.primary10
            elide: Text.ElideRight
        }
    }
}
