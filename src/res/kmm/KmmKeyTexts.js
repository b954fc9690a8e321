.pragma library
// Key texts shared by the key-mapping QML: a few key names shown with words of their own, and the
// keys shown as pictures ("qrcAssets/Imap_<name>.png").

var keyImages = ["MouseLButton", "MouseRButton", "MouseMButton", "Left", "Up", "Right", "Down",
                 "GamepadDpadUp", "GamepadDpadDown", "GamepadDpadLeft", "GamepadDpadRight"]

function translations() {
    return {
        "Space": qsTr("Space"),
        "MouseWheelUp": qsTr("Wheel up"),
        "MouseWheelDown": qsTr("Wheel down"),
        "MouseXButton1": qsTr("Mouse 4"),
        "MouseXButton2": qsTr("Mouse 5")
    }
}

function isImage(keyText) { return keyImages.indexOf(keyText) !== -1 }

function imageSource(keyText) { return "qrc:/qrcAssets/Imap_" + keyText + ".png" }

function displayText(keyText) {
    var t = translations()[keyText]
    return t !== undefined ? t : keyText
}
