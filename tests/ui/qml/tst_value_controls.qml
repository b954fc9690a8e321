import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import "qrc:/"

// The text-entry and value controls: validation colours, the editing flag, the error bubble, hidden
// drop-down entries, the drop-down and bubbles closed by a scrolled page, the decimal spin box, the
// slider's rows and the calendar.
Item {
    id: iRoot
    width: 640
    height: 560

    // The page colour the controls stand on.
    Rectangle { anchors.fill: parent; color: "#232642" }

    Component {
        id: iField
        UiTextField { width: 200; pSize: UiTheme.textFields.sizes.medium }
    }
    Component {
        id: iNumberField
        UiTextField { width: 200; pSize: UiTheme.textFields.sizes.medium; validator: IntValidator { bottom: 10; top: 99 } }
    }
    // Fields live in windows of the QML Window type, as in the program.
    Component {
        id: iFieldWindow
        Window {
            property alias field: iWindowField
            width: 300; height: 120; x: 100; y: 300
            visible: true
            color: "#232642"
            UiTextField { id: iWindowField; x: 50; y: 60; width: 200; pSize: UiTheme.textFields.sizes.medium }
        }
    }
    Component {
        id: iImageField
        UiTextImageField { width: 200; pSize: UiTheme.textFields.sizes.medium; pAsset: "CloseSmall"; text: "Name" }
    }
    Component {
        id: iCombo
        UiComboBox { width: 200; pSize: UiTheme.comboBoxes.sizes.medium }
    }
    Component {
        id: iSpin
        UiSpinBox { }
    }
    Component {
        id: iSlider
        UiSlider { width: 300; pSize: UiTheme.sliders.sizes.medium; from: 1; to: 60; value: 30 }
    }
    Component {
        id: iCalendar
        UiCalendar { width: 300; height: 280 }
    }
    Component {
        id: iScrollView
        UiScrollView {
            width: 200; height: 150
            Rectangle { implicitWidth: 200; implicitHeight: 2000; color: "#373A58" }
        }
    }

    TestCase {
        name: "UiValueControls"
        when: windowShown

        function init() {
            uiBackend.pFlickableMoving = false
            uiBackend.pIsEditingTextfield = false
            mouseMove(iRoot, 630, 550)
        }

        function test_fieldColoursFollowValidationBeforeFocus() {
            var field = createTemporaryObject(iField, iRoot, { x: 10, y: 10 })
            var colors = UiTheme.textFields.colors.accent
            compare(field.pColorState, colors.normal)
            field.forceActiveFocus()
            compare(field.pColorState, colors.active)
            field.pInputValidationState = UiTextField.InputValidation.Warning
            compare(field.pColorState, colors.warning)
            compare(field.background.border.color, colors.warning.border)
            field.pInputValidationState = UiTextField.InputValidation.Error
            compare(field.pColorState, colors.error)
            field.pInputValidationState = UiTextField.InputValidation.Valid
            compare(field.pColorState, colors.active)
        }

        function test_focusSetsEditingAndReturnClearsIt() {
            var field = createTemporaryObject(iField, iRoot, { x: 10, y: 10 })
            verify(!uiBackend.pIsEditingTextfield)
            mouseClick(field, 20, 10)
            verify(field.activeFocus)
            verify(uiBackend.pIsEditingTextfield)
            keyClick(Qt.Key_A)
            compare(field.text, "a")
            keyClick(Qt.Key_Return)
            verify(!uiBackend.pIsEditingTextfield)
        }

        // Text the field does not accept ends no editing: leaving the field, or the field going while it
        // has the focus, still gives the player its shortcuts back.
        function test_leavingOrLosingAFieldWithUnacceptedTextClearsEditing() {
            var field = createTemporaryObject(iNumberField, iRoot, { x: 10, y: 10 })
            mouseClick(field, 20, 10)
            keyClick(Qt.Key_1)
            compare(field.text, "1")
            verify(!field.acceptableInput)
            verify(uiBackend.pIsEditingTextfield)
            iRoot.forceActiveFocus()
            verify(!field.activeFocus)
            verify(!uiBackend.pIsEditingTextfield)

            mouseClick(field, 20, 10)
            keyClick(Qt.Key_2)
            verify(uiBackend.pIsEditingTextfield)
            field.destroy()
            tryVerify(function() { return !uiBackend.pIsEditingTextfield })
        }

        function test_errorBubbleOpensClosesAndGoesWhenThePageScrolls() {
            var window = createTemporaryObject(iFieldWindow, iRoot)
            var field = window.field
            field.pErrorTemplateContent = "Too small"
            waitForRendering(field)
            field.pOpenErrorTemplate = true
            verify(field.pErrorTemplate !== null)
            var bubble = field.pErrorTemplate
            tryVerify(function() { return bubble.visible })
            compare(bubble.pText, "Too small")
            compare(bubble.transientParent, window)
            // Above the field, centred on it.
            var fieldPlace = field.mapToGlobal(0, 0)
            verify(bubble.y + bubble.height <= fieldPlace.y + bubble.shadowThickness)
            fuzzyCompare(bubble.x + bubble.width / 2, fieldPlace.x + field.width / 2, 1)
            field.pOpenErrorTemplate = false
            compare(field.pErrorTemplate, null)

            field.pOpenErrorTemplate = true
            verify(field.pErrorTemplate !== null)
            var view = createTemporaryObject(iScrollView, iRoot, { x: 400, y: 10 })
            waitForRendering(view)
            mouseMove(view, 100, 75)
            mouseWheel(view, 100, 75, 0, -360)
            tryVerify(function() { return uiBackend.pFlickableMoving })
            compare(field.pErrorTemplate, null)
        }

        function test_imageFieldTurnsReadOnlyThroughItsButton() {
            var field = createTemporaryObject(iImageField, iRoot, { x: 10, y: 10 })
            var clicks = createTemporaryObject(iSignalSpy, iRoot, { target: field, signalName: "clicked" })
            verify(field.readOnly)
            compare(field.background.border.width, 0)
            field.pReadOnly = false
            verify(!field.readOnly)
            compare(field.background.border.width, 1)
            var button = findChild(field, "imageButton")
            verify(button.visible)
            mouseClick(button, 6, 6)
            verify(field.pReadOnly)
            compare(clicks.count, 1)
            verify(!button.visible)
        }

        function test_hiddenEntriesAreZeroHigh() {
            var combo = createTemporaryObject(iCombo, iRoot, {
                x: 10, y: 10, textRole: "text", pVisibilityRole: "shown",
                model: [{ text: "OpenGL", shown: true }, { text: "DirectX", shown: false },
                        { text: "Vulkan", shown: true }]
            })
            compare(combo.displayText, "OpenGL")
            combo.popup.open()
            tryVerify(function() { return combo.popup.opened })
            var list = findChild(combo.popup.contentItem, "dropDownList")
            tryVerify(function() { return list.count === 3 })
            var heights = []
            for (var i = 0; i < 3; ++i) {
                list.currentIndex = i
                heights.push(list.currentItem.height)
            }
            compare(heights, [combo.height, 0, combo.height])
            tryCompare(combo.popup, "height", 2 * combo.height)
            combo.popup.close()
        }

        function test_listModelEntriesAndTheirTexts() {
            var combo = createTemporaryObject(iCombo, iRoot, { x: 10, y: 10, model: ["960 x 540", "1280 x 720"] })
            compare(combo.displayText, "960 x 540")
            combo.currentIndex = 1
            compare(combo.contentItem.text, "1280 x 720")
        }

        function test_scrollingClosesAnOpenDropDown() {
            var combo = createTemporaryObject(iCombo, iRoot, { x: 10, y: 10, model: ["a", "b", "c"] })
            var view = createTemporaryObject(iScrollView, iRoot, { x: 400, y: 300 })
            mouseClick(combo, 50, 10)
            tryVerify(function() { return combo.popup.opened })
            waitForRendering(view)
            mouseMove(view, 100, 75)
            mouseWheel(view, 100, 75, 0, -360)
            tryVerify(function() { return !combo.popup.visible })
        }

        function test_spinBoxShowsAndStepsDecimals() {
            var spin = createTemporaryObject(iSpin, iRoot, {
                x: 10, y: 10, decimalPlaces: 2, realStepSize: 0.25, realValue: 1.5, realTo: 5
            })
            var text = findChild(spin, "spinText")
            compare(spin.factor, 100)
            compare(spin.value, 150)
            compare(text.text, "1.50")
            mouseClick(findChild(spin, "upButton"), 4, 5)
            compare(text.text, "1.75")
            compare(spin.realValue, 1.75)
            mouseClick(findChild(spin, "downButton"), 4, 5)
            mouseClick(findChild(spin, "downButton"), 4, 5)
            compare(text.text, "1.25")
            spin.realValue = 3
            compare(text.text, "3.00")
            compare(spin.value, 300)
            // Typing sets the value while the text has the focus.
            text.forceActiveFocus()
            text.selectAll()
            keyClick(Qt.Key_4)
            compare(spin.value, 400)
            compare(spin.realValue, 4)
            compare(text.text, "4")
        }

        // A typed value outside the range is held to it (the mouse sensitivity's 0.01 to 10), and the
        // text shows the value kept once the typing ends.
        function test_spinBoxHoldsATypedValueInItsRange_data() {
            return [{ tag: "above", typed: "25", kept: 10, shown: "10.00" },
                    { tag: "zero", typed: "0", kept: 0.01, shown: "0.01" },
                    { tag: "inside", typed: "2.5", kept: 2.5, shown: "2.50" }]
        }
        function test_spinBoxHoldsATypedValueInItsRange(data) {
            var spin = createTemporaryObject(iSpin, iRoot, {
                x: 10, y: 10, decimalPlaces: 2, realFrom: 0.01, realTo: 10, realStepSize: 0.01, realValue: 1
            })
            var text = findChild(spin, "spinText")
            text.forceActiveFocus()
            text.selectAll()
            for (var i = 0; i < data.typed.length; ++i)
                keyClick(data.typed.charAt(i))
            compare(spin.realValue, data.kept)
            keyClick(Qt.Key_Return)
            compare(spin.realValue, data.kept)
            compare(text.text, data.shown)
        }

        function test_sliderRowsAndHandle() {
            var slider = createTemporaryObject(iSlider, iRoot, { x: 10, y: 10 })
            var size = UiTheme.sliders.sizes.medium
            compare(slider.handle.y, 0)
            compare(slider.height, size.handleHeight)
            slider.pSelectedValueText = "30 FPS"
            verify(slider.handle.y > 0)
            var headerHeight = slider.handle.y
            tryCompare(slider, "height", headerHeight + size.handleHeight)
            slider.pRangeValueVisibility = true
            tryVerify(function() { return slider.height > headerHeight + size.handleHeight })
            slider.value = 60
            compare(slider.handle.x, slider.availableWidth - slider.handle.width)
            slider.value = 1
            compare(slider.handle.x, 0)
        }

        function test_calendarStartsTodayFollowsThePointerAndTurnsMonths() {
            var calendar = createTemporaryObject(iCalendar, iRoot, { x: 10, y: 10 })
            var today = new Date()
            compare(Qt.formatDate(calendar.selectedDate, "MM/dd/yyyy"), Qt.formatDate(today, "MM/dd/yyyy"))
            waitForRendering(calendar)
            var month = calendar.visibleMonth
            mouseClick(findChild(calendar, "nextMonth"), 8, 8)
            compare(calendar.visibleMonth, (month + 1) % 12)
            mouseClick(findChild(calendar, "previousMonth"), 8, 8)
            compare(calendar.visibleMonth, month)
            mouseMove(calendar, 150, 180)
            tryVerify(function() { return !isNaN(calendar.hoveredDate.getTime()) })
        }

        function test_galleryScreenshot() {
            var field = createTemporaryObject(iField, iRoot, { x: 10, y: 10, text: "Text field" })
            var warn = createTemporaryObject(iField, iRoot, { x: 220, y: 10, text: "Warning",
                                             pInputValidationState: UiTextField.InputValidation.Warning })
            var image = createTemporaryObject(iImageField, iRoot, { x: 430, y: 10, pReadOnly: false })
            var combo = createTemporaryObject(iCombo, iRoot, { x: 10, y: 60, model: ["1280 x 720", "1600 x 900"] })
            var spin = createTemporaryObject(iSpin, iRoot, { x: 220, y: 66, decimalPlaces: 2, realValue: 1.5 })
            var slider = createTemporaryObject(iSlider, iRoot, { x: 10, y: 110, width: 400, pSelectedValueText: "30 FPS",
                                               pRecommendedValueText: "Recommended: 60", pRangeValueVisibility: true })
            var calendar = createTemporaryObject(iCalendar, iRoot, { x: 10, y: 190 })
            waitForRendering(calendar)
            wait(300)
            verify(uiTest.saveScreenshot(iRoot, "value_controls") !== "")
        }
    }

    Component { id: iSignalSpy; SignalSpy { } }
}
