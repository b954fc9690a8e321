// The settings of one control: a row per property the canvas does not edit (KmmControlSettings.js),
// each writing straight into the control. A child window of the editor, closed with its others.
import QtQuick 2.15
import QtQuick.Window 2.15
import "KmmControlSettings.js" as Settings

Window {
    id: iSettings

    property QtObject pKmmControl: null
    // Every control the settings apply to: a Swipe's four directions share theirs. The rows show
    // pKmmControl's values and write each change into all of them.
    property var pKmmControls: pKmmControl ? [pKmmControl] : []
    property var pEditor: null
    readonly property bool pGamepad: pEditor !== null && pEditor.pGamepadTab === true
    readonly property var pRows: Settings.rowsOf(pKmmControl)
    // The key field of the window that has the focus: it takes the gamepad combinations held.
    property Item pFocusedKeyField: null

    function fAssignGamepadKey(text) {
        if (pFocusedKeyField)
            pFocusedKeyField.fWrite(text, 1)
    }

    objectName: "controlSettingsWin"
    title: qsTr("Control settings")
    // Drawn by itself, like the editor's other windows: its own title bar, no frame of the window manager.
    flags: Qt.Dialog | Qt.FramelessWindowHint
    modality: Qt.NonModal
    color: UiTheme.colors.primary90
    width: 340
    height: iTitleBar.height + iColumn.height + 24

    function fSet(prop, value) {
        for (var i = 0; i < pKmmControls.length; ++i)
            if (pKmmControls[i])
                pKmmControls[i][prop] = value
    }

    // Beside the control it edits, all of it left in view where the editor has room (Settings.windowBeside):
    // over the game picture, clear of the side panel's buttons (Reset, Save) and palette.
    property Item pAnchor: null
    // The control's drawn rectangle on the screen: its item and the further points drawn as its children
    // (a Zoom's second point, pFurtherPoint), which may stand well outside the item.
    function fDrawnRect(anchor) {
        var x0 = 0, y0 = 0, x1 = anchor.width, y1 = anchor.height
        for (var i = 0; i < anchor.children.length; ++i) {
            var c = anchor.children[i]
            if (c.pFurtherPoint !== true || !c.visible || c.width <= 0 || c.height <= 0)
                continue
            x0 = Math.min(x0, c.x)
            y0 = Math.min(y0, c.y)
            x1 = Math.max(x1, c.x + c.width)
            y1 = Math.max(y1, c.y + c.height)
        }
        var p = anchor.mapToGlobal(x0, y0)
        return { x: p.x, y: p.y, width: x1 - x0, height: y1 - y0 }
    }
    function fPlaceBeside(anchor) {
        var panel = pEditor.pPanelWidth !== undefined ? pEditor.pPanelWidth : 0
        var left = pEditor.x, top = pEditor.y
        var right = Math.max(left + width, pEditor.x + pEditor.width - panel)
        if (!anchor) {
            x = left + Math.max(0, (right - left - width) / 2)
            y = top + (pEditor.height - height) / 2
            return
        }
        var p = Settings.windowBeside(fDrawnRect(anchor), { x: left, y: top, width: right - left, height: pEditor.height },
                                      width, height, 8)
        x = p.x
        y = p.y
    }

    // A control that grows or moves under its open window (its radius raised, kept on the picture) has
    // the window placed again; one left clear keeps the window where it is.
    function fKeepControlInView() {
        if (!pAnchor || !pEditor || !visible)
            return
        var d = fDrawnRect(pAnchor)
        if (x < d.x + d.width && d.x < x + width && y < d.y + d.height && d.y < y + height)
            fPlaceBeside(pAnchor)
    }
    Connections {
        target: iSettings.pAnchor
        function onXChanged() { Qt.callLater(iSettings.fKeepControlInView) }
        function onYChanged() { Qt.callLater(iSettings.fKeepControlInView) }
        function onWidthChanged() { Qt.callLater(iSettings.fKeepControlInView) }
        function onHeightChanged() { Qt.callLater(iSettings.fKeepControlInView) }
    }

    function fRow(prop) {
        for (var i = 0; i < iRows.count; ++i) {
            var row = iRows.itemAt(i)
            if (row && row.pRow.prop === prop)
                return row
        }
        return null
    }

    // Shown once placed: a window shown where it was made (centred on the editor) and moved after is
    // seen there first, and a click aimed at it there lands on the editor.
    Component.onCompleted: {
        if (pEditor) {
            transientParent = pEditor
            fPlaceBeside(pAnchor)
            if (pEditor.pChildWindows !== undefined)
                pEditor.pChildWindows = pEditor.pChildWindows.concat([iSettings])
        }
        show()
    }
    // Closed, it leaves the editor's list of child windows and goes.
    onClosing: {
        if (pEditor && pEditor.pChildWindows !== undefined)
            pEditor.pChildWindows = pEditor.pChildWindows.filter(function(w) { return w !== iSettings })
        destroy()
    }

    UiWindowTitleBar {
        id: iTitleBar
        objectName: "controlSettingsTitleBar"
        width: parent.width
        text: iSettings.title
        onCloseClicked: iSettings.close()
    }

    Column {
        id: iColumn
        x: 12
        y: iTitleBar.height + 12
        width: parent.width - 24
        spacing: 6
        Repeater {
            id: iRows
            model: iSettings.pRows
            Item {
                readonly property var pRow: modelData
                readonly property Item pEditorItem: iLoader.item
                objectName: "row_" + modelData.prop
                // Only what the control uses as it is set now (a choice of how it works switches rows).
                visible: Settings.rowShown(modelData, iSettings.pKmmControl)
                width: iColumn.width
                height: visible ? Math.max(28, iLoader.height, iLabel.implicitHeight + 4) : 0
                // A long label takes a second line rather than losing its end.
                Text {
                    id: iLabel
                    objectName: "rowLabel"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width * 0.45
                    wrapMode: Text.WordWrap
                    text: qsTranslate("KmmControlSettings", modelData.label)
                    color: UiTheme.colors.primary20
                    font: UiTheme.fonts.bodySmall
                }
                Loader {
                    id: iLoader
                    x: parent.width * 0.47
                    width: parent.width * 0.53
                    anchors.verticalCenter: parent.verticalCenter
                    readonly property var pRow: modelData
                    sourceComponent: modelData.kind === "number" ? iNumber
                                   : modelData.kind === "flag" ? iFlag
                                   : modelData.kind === "text" ? iText
                                   : modelData.kind === "stick" ? iStick
                                   : modelData.kind === "choice" ? iChoice
                                   : modelData.kind === "point" ? iPoint : iKeys
                }
            }
        }
        Text {
            objectName: "typeNote"
            readonly property string pNote: Settings.noteOf(iSettings.pKmmControl)
            visible: pNote !== ""
            width: parent.width
            wrapMode: Text.WordWrap
            text: pNote !== "" ? qsTranslate("KmmControlSettings", pNote) : ""
            color: UiTheme.colors.primary30
            font: UiTheme.fonts.bodySmall
        }
        // A Script's commands are edited in the script editor.
        KmmEditScriptButton {
            visible: iSettings.pKmmControl !== null && iSettings.pKmmControl.commands !== undefined
            pKmmControl: iSettings.pKmmControl
            pEditor: iSettings.pEditor
        }
    }

    Component {
        id: iNumber
        Row {
            id: iNum
            readonly property var pRow: parent ? parent.pRow : ({})
            readonly property real pValue: iSettings.pKmmControl && pRow.prop ? Number(iSettings.pKmmControl[pRow.prop]) : 0
            function fText(v) { return Number(v).toFixed(pRow.decimals) }
            // A number beyond the row's range is taken as the nearest end of it (a negative radius
            // would aim the other way).
            function fWrite(v) {
                var f = Math.pow(10, pRow.decimals)
                iSettings.fSet(pRow.prop, Math.round(Math.max(pRow.from, Math.min(pRow.to, v)) * f) / f)
            }
            // A typed number goes in, within the range; anything else leaves the value and shows it again.
            function fCommit() {
                var v = Settings.parseNumber(iField.text)
                if (!isNaN(v))
                    fWrite(v)
                iField.text = fText(pValue)
            }
            spacing: 6
            UiSlider {
                id: iSlider
                objectName: "slider"
                width: parent.parent.width - iField.width - 6
                anchors.verticalCenter: parent.verticalCenter
                pSize: UiTheme.sliders.sizes.small
                from: iNum.pRow.from
                to: iNum.pRow.to
                stepSize: Math.pow(10, -iNum.pRow.decimals)
                value: iNum.pValue
                onMoved: iNum.fWrite(value)
            }
            UiTextField {
                id: iField
                objectName: "valueField"
                width: 58
                pSize: UiTheme.textFields.sizes.extraSmall
                text: iNum.fText(iNum.pValue)
                onEditingFinished: iNum.fCommit()
                Connections {
                    target: iNum
                    function onPValueChanged() { if (!iField.activeFocus) iField.text = iNum.fText(iNum.pValue) }
                }
            }
        }
    }
    Component {
        id: iFlag
        Item {
            readonly property var pRow: parent ? parent.pRow : ({})
            height: 24
            UiToggleButton {
                objectName: "toggle"
                anchors.verticalCenter: parent.verticalCenter
                pSize: UiTheme.toggleButtons.sizes.small
                width: 40
                height: 24
                checked: iSettings.pKmmControl && parent.pRow.prop ? iSettings.pKmmControl[parent.pRow.prop] === true : false
                onToggled: {
                    var row = parent.pRow
                    if (checked)
                        for (var i = 0; i < iSettings.pKmmControls.length; ++i)
                            Settings.placeBeside(iSettings.pKmmControls[i], row.pointX, row.pointY)
                    iSettings.fSet(row.prop, checked)
                }
            }
        }
    }
    Component {
        id: iPoint
        Item {
            readonly property var pRow: parent ? parent.pRow : ({})
            height: 24
            UiToggleButton {
                objectName: "toggle"
                anchors.verticalCenter: parent.verticalCenter
                pSize: UiTheme.toggleButtons.sizes.small
                width: 40
                height: 24
                checked: iSettings.pKmmControl && parent.pRow.prop
                         ? iSettings.pKmmControl[parent.pRow.prop] >= 0 && iSettings.pKmmControl[parent.pRow.propY] >= 0 : false
                onToggled: {
                    var v = checked ? parent.pRow.at : -1
                    iSettings.fSet(parent.pRow.prop, v)
                    iSettings.fSet(parent.pRow.propY, v)
                }
            }
        }
    }
    Component {
        id: iText
        UiTextField {
            readonly property var pRow: parent ? parent.pRow : ({})
            readonly property string pValue: iSettings.pKmmControl && pRow.prop ? String(iSettings.pKmmControl[pRow.prop]) : ""
            objectName: "textField"
            pSize: UiTheme.textFields.sizes.extraSmall
            text: pValue
            onEditingFinished: iSettings.fSet(pRow.prop, text)
            onPValueChanged: if (!activeFocus) text = pValue
        }
    }
    Component {
        id: iStick
        UiComboBox {
            readonly property var pRow: parent ? parent.pRow : ({})
            objectName: "stickChoice"
            pSize: UiTheme.comboBoxes.sizes.small
            model: [qsTr("None"), qsTr("Left stick"), qsTr("Right stick")]
            currentIndex: Settings.stickRow(iSettings.pKmmControl && pRow.prop ? iSettings.pKmmControl[pRow.prop] : "")
            onActivated: iSettings.fSet(pRow.prop, Settings.stickValue(iSettings.pKmmControl[pRow.prop], index))
        }
    }
    Component {
        id: iChoice
        UiComboBox {
            readonly property var pRow: parent ? parent.pRow : ({})
            objectName: "choice"
            pSize: UiTheme.comboBoxes.sizes.small
            model: (pRow.options || []).map(function(o) { return qsTranslate("KmmControlSettings", o) })
            // A value of no meaning shows no choice, and stays until one is made.
            currentIndex: iSettings.pKmmControl && pRow.prop ? Number(iSettings.pKmmControl[pRow.prop]) : -1
            onActivated: iSettings.fSet(pRow.prop, index)
        }
    }
    Component {
        id: iKeys
        Item {
            readonly property var pRow: parent ? parent.pRow : ({})
            height: 24
            KmmKeyField {
                pControl: iSettings.pKmmControl
                pKeyProperty: parent.pRow.prop ? parent.pRow.prop : "key"
                pName: parent.pRow.kind === "keyName"
                pGamepad: iSettings.pGamepad
            }
        }
    }
}
