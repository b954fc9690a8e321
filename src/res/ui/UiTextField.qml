// A one-line text field in the theme's colours: the state's colour set follows the validation state
// first (Error, Warning), then the active focus, then hover. While it has the focus it tells uiBackend
// that a text is being edited (the shortcuts ignore keys then). pOpenErrorTemplate shows an error
// bubble over the field with pErrorTemplateContent; a scrolled page removes the bubble.
import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15

TextField {
    id: iField

    enum InputValidation { Valid, Warning, Error }

    property QtObject pSize
    property QtObject pColor: UiTheme.textFields.colors.accent
    property QtObject pColorState: pInputValidationState === UiTextField.InputValidation.Error ? pColor.error
                                   : pInputValidationState === UiTextField.InputValidation.Warning ? pColor.warning
                                   : activeFocus ? pColor.active
                                   : hovered ? pColor.hover
                                   : pColor.normal
    property int pInputValidationState: UiTextField.InputValidation.Valid
    property bool pOpenErrorTemplate: false
    property string pErrorTemplateContent: ""
    property var pErrorTemplate: null

    readonly property bool pHasBackend: typeof uiBackend !== "undefined" && uiBackend !== null

    function fOpenErrorBubble() {
        if (pErrorTemplate === null) {
            var component = Qt.createComponent("qrc:/UiErrorBubble.qml")
            // Transient for the field's window: it goes and comes back with it.
            var bubble = component.createObject(null, {
                transientParent: iField.Window.window,
                pText: Qt.binding(function() { return iField.pErrorTemplateContent })
            })
            if (bubble === null) {
                console.warn("UiTextField: no error bubble:", component.errorString())
                return
            }
            // On the screen the field is on, found by name.
            var fieldWindow = iField.Window.window
            var fieldScreen = fieldWindow ? fieldWindow.screen : null
            if (fieldScreen) {
                var screens = Qt.application.screens
                for (var i = 0; i < screens.length; ++i) {
                    if (screens[i].name === fieldScreen.name)
                        bubble.screen = screens[i]
                }
            }
            pErrorTemplate = bubble
        }
        pErrorTemplate.fPlaceOver(iField)
        pErrorTemplate.show()
    }

    function fDestroyErrorBubble() {
        if (pErrorTemplate !== null) {
            pErrorTemplate.destroy()
            pErrorTemplate = null
        }
    }

    implicitHeight: pSize.height
    leftPadding: pSize.horizontalPadding
    rightPadding: pSize.horizontalPadding
    topPadding: 0
    bottomPadding: 0
    verticalAlignment: TextInput.AlignVCenter
    font: pSize.textFont
    hoverEnabled: true
    selectByMouse: true
    selectionColor: pColor.selection
    selectedTextColor: pColor.selectionText
    color: pColorState.textColor
    placeholderTextColor: pColorState.textColor

    background: Rectangle {
        color: iField.pColorState.background
        border.width: 1
        border.color: iField.pColorState.border
    }

    // Editing ends with Return or Enter, and whenever the field loses the focus or goes: text the
    // validator does not accept ends no editing by itself, and the player's shortcuts stay off while
    // the flag is set.
    onActiveFocusChanged: {
        ensureVisible(0)
        if (pHasBackend)
            uiBackend.pIsEditingTextfield = activeFocus
    }
    onEditingFinished: {
        if (pHasBackend)
            uiBackend.pIsEditingTextfield = false
    }
    onPOpenErrorTemplateChanged: pOpenErrorTemplate ? fOpenErrorBubble() : fDestroyErrorBubble()
    Component.onDestruction: {
        fDestroyErrorBubble()
        if (activeFocus && pHasBackend)
            uiBackend.pIsEditingTextfield = false
    }

    Connections {
        target: iField.pHasBackend ? uiBackend : null
        function onFlickableMovingChanged() {
            if (uiBackend.pFlickableMoving)
                iField.fDestroyErrorBubble()
        }
    }
}
