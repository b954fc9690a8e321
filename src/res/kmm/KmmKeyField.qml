// A control's key binding: shows element 0 of the key list (element 1 on the gamepad tab). On the
// keyboard tab its focus makes the player record the keys held, and a key press writes the
// combination held into element 0 (modifiers alone when they are let go with no key pressed). Its focus is reported to the program for its visual item or, in a
// settings window, for the window; the gamepad combination the program hands back goes into element 1.
import QtQuick 2.15
import QtQuick.Window 2.15
import "KmmKeyTexts.js" as KmmKeyTexts

Rectangle {
    id: iField

    property QtObject pControl: null
    property string pKeyProperty: "key"
    property bool pGamepad: false
    // The property holds one key's name, not a key list: a key pressed, or a mouse button pressed on
    // the field once it has the focus, is its new value, on either tab. Typed names never reach it.
    property bool pName: false
    readonly property var pKeys: pControl ? pControl[pKeyProperty] : []
    readonly property string pKey: pName ? (pControl ? String(pControl[pKeyProperty]) : "")
                                         : pKeys && pKeys.length > (pGamepad ? 1 : 0) ? pKeys[pGamepad ? 1 : 0] : ""
    readonly property string pShown: pKey !== "" ? kmmBackend.getKeyList(pKey) : ""
    // Arrow keys, the gamepad's D-pad and the mouse buttons show as the key overlay's pictures.
    readonly property bool pIsImage: KmmKeyTexts.isImage(pKey)

    signal leftEmpty()

    // Writes `combo` into element `index` (0 keyboard, 1 gamepad) of the key list; the other stays.
    function fWrite(combo, index) {
        if (!pControl || combo === "")
            return
        if (pName) {
            // The key pressed last of a combination held.
            var parts = combo.split("+")
            var name = parts[parts.length - 1].trim()
            if (name !== "")
                pControl[pKeyProperty] = name
            return
        }
        var at = index === undefined ? 0 : index
        var list = []
        var old = pControl[pKeyProperty]
        for (var i = 0; i < Math.max(2, old.length); ++i)
            list.push(i < old.length ? old[i] : "")
        list[at] = combo
        pControl[pKeyProperty] = list
    }
    // The visual item the field stands on, or null in a settings window.
    function fOwnerItem() {
        for (var p = parent; p; p = p.parent)
            if (p.fAssignGamepadKey !== undefined)
                return p
        return null
    }
    // Tells the owner and the program which field takes gamepad bindings; a field losing the focus
    // clears only its own report (the next field may already have made its own).
    function fReportFocus(focused) {
        var item = fOwnerItem()
        var owner = item ? item : Window.window
        if (!owner || owner.pFocusedKeyField === undefined)
            return
        if (!focused && owner.pFocusedKeyField !== iField)
            return
        owner.pFocusedKeyField = focused ? iField : null
        if (item)
            kmmBackend.setFocusedVisualItem(focused ? item : null)
        else
            kmmBackend.setFocusedWindow(focused ? owner : null)
    }

    objectName: "keyField"
    activeFocusOnTab: true
    implicitWidth: pIsImage ? 28 : Math.max(28, iText.implicitWidth + 12)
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
        fReportFocus(activeFocus)
        // Left empty for another place of its window; the window itself going (the boss key hides the
        // player, another program takes the focus) leaves it waiting, with the focus when it comes back.
        // A window being hidden can still be the active one for a moment.
        if (!activeFocus && pKey === "" && Window.active && Window.window && Window.window.visible)
            leftEmpty()
    }
    // A modifier's press waits for what it is held for: a key pressed with it writes the combination,
    // and a modifier let go with no key pressed meanwhile is bound alone (as the combination of the
    // modifiers held). A modifier held for a shortcut or the desktop's grab (the boss key) never shows
    // its release here, so the binding stays as it was.
    property string pWaitingCombo: ""
    function fIsModifier(key) {
        return key === Qt.Key_Control || key === Qt.Key_Shift || key === Qt.Key_Alt || key === Qt.Key_Meta
    }
    Keys.onPressed: {
        if ((pGamepad && !pName) || event.key === Qt.Key_Escape)
            return
        event.accepted = true
        if (fIsModifier(event.key) && !event.isAutoRepeat) {
            pWaitingCombo = kmmBackend.getCurrentCombo()
            return
        }
        if (event.isAutoRepeat && fIsModifier(event.key))
            return
        pWaitingCombo = ""
        fWrite(kmmBackend.getCurrentCombo())
    }
    Keys.onReleased: {
        if ((pGamepad && !pName) || event.isAutoRepeat || !fIsModifier(event.key))
            return
        event.accepted = true
        var combo = pWaitingCombo
        pWaitingCombo = ""
        fWrite(combo)
    }

    Text {
        id: iText
        objectName: "keyText"
        anchors.centerIn: parent
        visible: !iField.pIsImage
        text: iField.pShown
        color: UiTheme.colors.primary10
        font: UiTheme.fonts.buttonMedium
    }
    Image {
        objectName: "keyImage"
        anchors.centerIn: parent
        visible: iField.pIsImage
        source: iField.pIsImage ? KmmKeyTexts.imageSource(iField.pKey) : ""
        readonly property bool pMouse: iField.pKey.indexOf("Mouse") === 0
        width: pMouse ? 15 : 18
        height: pMouse ? 19 : 18
        sourceSize: Qt.size(width, height)
    }
    // On a visual item the press goes on to the item, which is dragged by its key as well as by its
    // ring, and gives this field the focus on a click; in a settings window the field takes it.
    MouseArea {
        anchors.fill: parent
        acceptedButtons: iField.pName ? Qt.LeftButton | Qt.RightButton | Qt.MiddleButton : Qt.LeftButton
        onPressed: {
            mouse.accepted = iField.fOwnerItem() === null
            if (mouse.accepted && iField.pName && iField.activeFocus)
                iField.fWrite(mouse.button === Qt.RightButton ? "MouseRButton"
                              : mouse.button === Qt.MiddleButton ? "MouseMButton" : "MouseLButton")
        }
        onClicked: iField.forceActiveFocus()
    }
    Component.onDestruction: fReportFocus(false)
}
