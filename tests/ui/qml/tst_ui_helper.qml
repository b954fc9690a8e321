import QtQuick 2.15
import QtTest 1.15
import UiHelper 1.0

Item {
    TextInput { id: iInput; width: 100; height: 20 }
    QtObject { id: iPlain }
    SignalSpy { id: iInputSpy; target: iInput.UiHelper; signalName: "inputMethodEditingChanged" }
    SignalSpy { id: iPlainSpy; target: iPlain.UiHelper; signalName: "inputMethodEditingChanged" }

    TestCase {
        name: "UiHelper"

        function test_textInputSwitchesItsInputMethod() {
            verify(uiTest.acceptsInputMethod(iInput))
            compare(iInput.UiHelper.inputMethodEditing, true)
            iInputSpy.clear()
            iInput.UiHelper.inputMethodEditing = false
            verify(!uiTest.acceptsInputMethod(iInput))
            compare(iInput.UiHelper.inputMethodEditing, false)
            iInput.UiHelper.inputMethodEditing = false
            compare(iInputSpy.count, 2)
            iInput.UiHelper.setInputMethodEditing(true)
            verify(uiTest.acceptsInputMethod(iInput))
            compare(iInputSpy.count, 3)
        }

        function test_nonItemReadsFalseAndIgnoresWrites() {
            compare(iPlain.UiHelper.inputMethodEditing, false)
            iPlainSpy.clear()
            iPlain.UiHelper.inputMethodEditing = true
            compare(iPlain.UiHelper.inputMethodEditing, false)
            compare(iPlainSpy.count, 0)
        }
    }
}
