// A control's key binding: shows element 0 of the key list (element 1 on the gamepad tab). On the
// keyboard tab its focus makes the player record the keys held, and a key press writes the
// combination held into element 0.
import QtQuick 2.15

Rectangle {
    id: iField

    property QtObject pControl: null
    property string pKeyProperty: "key"
    property bool pGamepad: false
    readonly property var pKeys: pControl ? pControl[pKeyProperty] : []
    readonly property string pKey: pKeys && pKeys.length > (pGamepad ? 1 : 0) ? pKeys[pGamepad ? 1 : 0] : ""
    readonly property string pShown: pKey !== "" ? kmmBackend.getKeyList(pKey) : ""

    signal leftEmpty()

    function fWrite(combo) {
        if (!pControl || combo === "")
            return
        var list = []
        var old = pControl[pKeyProperty]
        for (var i = 0; i < Math.max(2, old.length); ++i)
            list.push(i < old.length ? old[i] : "")
        list[0] = combo
        pControl[pKeyProperty] = list
    }

    objectName: "keyField"
    activeFocusOnTab: true
    implicitWidth: Math.max(28, iText.implicitWidth + 12)
    implicitHeight: 24
    width: implicitWidth
    height: implicitHeight
    radius: 4
    color: activeFocus ? UiTheme.colors.accentNormal : UiTheme.colors.primary100
    border.color: UiTheme.colors.primary10
    border.width: 1

    // Recording stays on while keyboard bindings are edited: the focus moving from one field to the
    // next must not switch it off after the next one switched it on.
    onActiveFocusChanged: {
        if (activeFocus && !pGamepad)
            kmmBackend.isEditing(true)
        if (!activeFocus && pKey === "")
            leftEmpty()
    }
    Keys.onPressed: {
        if (pGamepad || event.key === Qt.Key_Escape)
            return
        event.accepted = true
        fWrite(kmmBackend.getCurrentCombo())
    }

    Text {
        id: iText
        objectName: "keyText"
        anchors.centerIn: parent
        text: iField.pShown
        color: UiTheme.colors.primary10
        font: UiTheme.fonts.buttonMedium
    }
    MouseArea { anchors.fill: parent; onClicked: iField.forceActiveFocus() }
}
