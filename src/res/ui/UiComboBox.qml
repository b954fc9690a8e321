// The drop-down choice box: a UiTextField as its text area, the theme's indicator image at the right
// and a drop-down list right below it. With pVisibilityRole set, entries whose value of that role is
// not true are kept in the model but drawn 0 pixels high. A scrolled page (uiBackend.pFlickableMoving)
// closes an open drop-down.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15

ComboBox {
    id: iCombo

    property QtObject pSize
    property QtObject pColor: UiTheme.comboBoxes.colors.accent
    property QtObject pColorState: pErrorState ? pColor.error : hovered ? pColor.hover : pColor.normal
    property int pMaxDropDownHeight: pSize.maxDropDownHeight
    property string pVisibilityRole: ""
    property bool pErrorState: false

    readonly property bool pHasBackend: typeof uiBackend !== "undefined" && uiBackend !== null

    hoverEnabled: true
    implicitHeight: pSize.height
    leftPadding: 0
    rightPadding: pSize.indicatorWidth

    background: Rectangle {
        color: iCombo.pColorState.background
        border.width: 1
        border.color: iCombo.pColorState.border
    }

    indicator: Rectangle {
        x: iCombo.width - width
        y: 0
        width: iCombo.pSize.indicatorWidth
        height: iCombo.height
        color: "transparent"

        UiImage {
            anchors.centerIn: parent
            width: iCombo.pSize.indicatorImageWidth
            height: iCombo.pSize.indicatorImageHeight
            pImageWidth: iCombo.pSize.indicatorImageWidth
            pImageHeight: iCombo.pSize.indicatorImageHeight
            asset: iCombo.pSize.indicatorAsset + (iCombo.hovered ? "_hover" : "")
        }
    }

    contentItem: UiTextField {
        id: iText
        pSize: iCombo.pSize.textField
        pColor: iCombo.pColor.textField
        pColorState: iCombo.hovered ? pColor.hover : pColor.normal
        rightPadding: 0
        background: Item {}
        text: iCombo.editable ? iCombo.editText : iCombo.displayText
        enabled: iCombo.editable
        autoScroll: iCombo.editable
        readOnly: iCombo.down
        inputMethodHints: iCombo.inputMethodHints
        validator: iCombo.validator
        selectByMouse: iCombo.selectTextByMouse
        onEditingFinished: iCombo.accepted()
    }

    delegate: ItemDelegate {
        id: iEntry
        // The entry's roles: the array element itself for a JavaScript array, the model's roles otherwise.
        readonly property var pEntry: Array.isArray(iCombo.model) ? modelData : model
        readonly property bool pShown: iCombo.pVisibilityRole === "" || pEntry[iCombo.pVisibilityRole] === true

        width: ListView.view ? ListView.view.width : iCombo.width
        height: pShown ? iCombo.height : 0
        visible: pShown
        leftPadding: iText.leftPadding
        rightPadding: iText.leftPadding
        topPadding: 0
        bottomPadding: 0
        highlighted: iCombo.highlightedIndex === index
        hoverEnabled: iCombo.hoverEnabled
        text: iCombo.textRole !== "" ? pEntry[iCombo.textRole] : modelData
        font: iCombo.pSize.textField.textFont

        contentItem: Text {
            text: iEntry.text
            textFormat: Text.PlainText
            font: iEntry.font
            color: iEntry.highlighted ? iCombo.pColor.textField.active.textColor : iCombo.pColor.textField.normal.textColor
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            color: iEntry.highlighted ? iCombo.pColor.dropDownHighlight
                   : iCombo.currentIndex === index ? iCombo.pColor.dropDownSelection : "transparent"
        }
    }

    popup: Popup {
        y: iCombo.height
        width: iCombo.width
        height: Math.min(iList.contentHeight, iCombo.pMaxDropDownHeight,
                         iCombo.Window.window ? iCombo.Window.window.height : iList.contentHeight)
        padding: 0

        background: Rectangle { color: iCombo.pColor.normal.background }

        contentItem: Item {
            ListView {
                id: iList
                objectName: "dropDownList"
                anchors.fill: parent
                clip: true
                model: iCombo.popup.visible ? iCombo.delegateModel : null
                currentIndex: iCombo.highlightedIndex
                highlightMoveDuration: 0
                highlightRangeMode: ListView.NoHighlightRange
                onModelChanged: {
                    if (model)
                        positionViewAtIndex(iCombo.currentIndex, ListView.Center)
                }
                ScrollBar.vertical: UiScrollBar {
                    policy: iList.contentHeight > iList.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                }
            }
            // The frame is drawn over the entries.
            Rectangle {
                anchors.fill: parent
                color: "transparent"
                border.width: 1
                border.color: iCombo.pColor.normal.border
            }
        }
    }

    Connections {
        target: iCombo.pHasBackend ? uiBackend : null
        function onFlickableMovingChanged() {
            if (uiBackend.pFlickableMoving && iCombo.popup.visible)
                iCombo.popup.close()
        }
    }
}
