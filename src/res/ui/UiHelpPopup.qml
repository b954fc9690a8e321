// A help pop-up: a 200-wide windowed pop-up whose content is a column (pInnerLayout, for its colour,
// border and paddings) with an arrow on its bottom or top edge pointing away from it.
import QtQuick 2.15
import QtQuick.Shapes 1.15

UiWindowedPopup {
    id: iHelp

    enum ArrowPosition {
        TopCenter = 0,
        BottomCenter = 1
    }

    property int arrowPosition: UiHelpPopup.ArrowPosition.BottomCenter
    property alias pInnerLayout: iColumn
    default property alias pChildren: iColumn.pChildren

    readonly property bool pArrowOnTop: arrowPosition === UiHelpPopup.ArrowPosition.TopCenter

    contentWidth: 200
    opaqueColor: iColumn.color.a > 0 ? iColumn.color : UiTheme.colors.primary70
    contentHeight: iColumn.implicitHeight

    Component.onCompleted: {
        if (transientParent && transientParent.screen)
            screen = transientParent.screen
    }

    UiColumnLayout {
        id: iColumn
        width: parent.width
    }

    // The arrow, centred on the column's edge: filled with the column's colour, its slanting sides in
    // the border colour, and a second triangle starting one pixel inside the column hiding the border
    // where the arrow joins it.
    Shape {
        id: iArrow
        readonly property real pEdge: iHelp.pArrowOnTop ? 0 : iColumn.height
        readonly property real pTip: iHelp.pArrowOnTop ? -8 : 8
        readonly property real pInside: iHelp.pArrowOnTop ? 1 : -1
        x: (iColumn.width - 16) / 2
        y: 0
        width: 16
        height: iColumn.height
        z: 1

        ShapePath {
            strokeWidth: iColumn.border.width
            strokeColor: iColumn.border.width > 0 ? iColumn.border.color : "transparent"
            fillColor: iColumn.color
            startX: 0; startY: iArrow.pEdge
            PathLine { x: 8; y: iArrow.pEdge + iArrow.pTip }
            PathLine { x: 16; y: iArrow.pEdge }
        }
        ShapePath {
            strokeWidth: 0
            strokeColor: "transparent"
            fillColor: iColumn.color
            startX: 0.5; startY: iArrow.pEdge + iArrow.pInside
            PathLine { x: 8; y: iArrow.pEdge + iArrow.pTip - iArrow.pInside }
            PathLine { x: 15.5; y: iArrow.pEdge + iArrow.pInside }
        }
    }
}
