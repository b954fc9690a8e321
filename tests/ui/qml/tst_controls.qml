import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtTest 1.15
import "qrc:/"
import UiToolTipControl 1.0

// The reusable controls as a user drives them with the mouse: the images each state shows, presses
// through transparent pixels, elided texts in tooltips and scrolling reported to uiBackend.
Item {
    id: iRoot
    width: 600
    height: 500

    Component { id: iImageButton; UiImageButton { pImageWidth: 24; pImageHeight: 24 } }
    Component { id: iCheckBox; UiCheckBox { } }
    Component { id: iRadio; UiRadioButton { } }
    Component { id: iToggle; UiToggleButton { } }
    Component { id: iImage; UiImage { } }
    Component {
        id: iButton
        UiButton { pSize: UiTheme.buttons.sizes.medium; pColor: UiTheme.buttons.colors.accent }
    }
    Component {
        id: iClickThrough
        Item {
            property int pressesBelow: 0
            property alias image: iClickable
            width: 48; height: 48
            MouseArea { anchors.fill: parent; onPressed: parent.pressesBelow++ }
            UiImageClickable { id: iClickable; anchors.fill: parent; asset: "CloseIcon"; pImageWidth: 48; pImageHeight: 48 }
        }
    }
    Component {
        id: iScrollView
        UiScrollView {
            width: 200; height: 200
            Rectangle { implicitWidth: 200; implicitHeight: 2000; color: "#373A58" }
        }
    }

    TestCase {
        id: iTest
        name: "UiControls"
        when: windowShown

        // Every test starts with the pointer away from the controls it makes.
        function init() { mouseMove(iRoot, 590, 490) }
        function cleanup() { uiTest.hideToolTip() }

        function fileOf(image) { return String(image.source).replace("qrc:/", "") }

        // Every image under an item (the items with an asset), the item itself included.
        function imagesUnder(item, found) {
            if (item.asset !== undefined && item.status !== undefined) found.push(item)
            for (var i = 0; i < item.children.length; ++i) imagesUnder(item.children[i], found)
            return found
        }

        function test_imageButtonShowsTheImageOfItsState() {
            var button = createTemporaryObject(iImageButton, iRoot, { asset: "CloseIcon" })
            waitForRendering(button)
            compare(fileOf(button.pImage), "qrcAssets/CloseIcon.svg")
            mouseMove(button, 12, 12)
            tryVerify(function() { return button.hovered })
            compare(fileOf(button.pImage), "qrcAssets/CloseIcon_hover.svg")
            mousePress(button, 12, 12)
            compare(fileOf(button.pImage), "qrcAssets/CloseIcon_click.svg")
            mouseRelease(button, 12, 12)

            button.pDisableClickAndHoveredState = true
            compare(fileOf(button.pImage), "qrcAssets/CloseIcon.svg")
            mousePress(button, 12, 12)
            compare(fileOf(button.pImage), "qrcAssets/CloseIcon.svg")
            mouseRelease(button, 12, 12)
            mouseMove(iRoot, 590, 490)
            compare(fileOf(button.pImage), "qrcAssets/CloseIcon.svg")

            // The loader turns while it runs and stands upright again when it stops.
            button.pImageAnimationRunning = true
            compare(fileOf(button.pImage), "qrcAssets/SidebarLoader_white.svg")
            for (var frame = 0; frame < 5; ++frame) waitForRendering(button)
            button.pImageAnimationRunning = false
            compare(button.pImage.rotation, 0)
            compare(fileOf(button.pImage), "qrcAssets/CloseIcon.svg")
        }

        function test_checkedHoveredMediumCheckBox() {
            var box = createTemporaryObject(iCheckBox, iRoot, { pSize: UiTheme.checkBoxes.sizes.medium, checked: true })
            waitForRendering(box)
            compare(fileOf(box.indicator), "qrcAssets/MediumCheckboxOn.svg")
            mouseMove(box, box.width / 2, box.height / 2)
            tryVerify(function() { return box.hovered })
            compare(fileOf(box.indicator), "qrcAssets/MediumCheckboxOn_hover.svg")
            mouseClick(box, box.width / 2, box.height / 2)
            compare(fileOf(box.indicator), "qrcAssets/MediumCheckboxOff_hover.svg")
        }

        function test_emptyAssetHasNoSource() {
            var image = createTemporaryObject(iImage, iRoot)
            compare(String(image.source), "")
            compare(image.status, Image.Null)
            var button = createTemporaryObject(iImageButton, iRoot)
            mouseMove(button, 1, 1)
            compare(String(button.pImage.source), "")
        }

        // Each control in each of its states: the image it asks for exists and loads.
        function test_everyAssetAControlAsksForLoads_data() {
            return [
                { tag: "check box medium", component: iCheckBox, properties: { pSize: UiTheme.checkBoxes.sizes.medium } },
                { tag: "check box small", component: iCheckBox, properties: { pSize: UiTheme.checkBoxes.sizes.small } },
                { tag: "radio medium", component: iRadio, properties: { pSize: UiTheme.radioButtons.sizes.medium } },
                { tag: "radio small", component: iRadio, properties: { pSize: UiTheme.radioButtons.sizes.small } },
                { tag: "toggle medium", component: iToggle, properties: { pSize: UiTheme.toggleButtons.sizes.medium } },
                { tag: "toggle small", component: iToggle, properties: { pSize: UiTheme.toggleButtons.sizes.small } },
                { tag: "close icon", component: iImageButton, properties: { asset: "CloseIcon" } },
                { tag: "close small", component: iImageButton, properties: { asset: "CloseSmall" } },
            ]
        }
        function test_everyAssetAControlAsksForLoads(data) {
            var control = createTemporaryObject(data.component, iRoot, data.properties)
            var seen = {}
            function check() {
                var images = imagesUnder(control, [])
                verify(images.length > 0)
                for (var i = 0; i < images.length; ++i) {
                    var image = images[i]
                    if (image.asset === "") continue
                    tryVerify(function() { return image.status !== Image.Loading }, 2000)
                    compare(image.status, Image.Ready, fileOf(image))
                    seen[fileOf(image)] = true
                }
            }
            for (var checked = 0; checked < 2; ++checked) {
                if (control.checkable) control.checked = checked === 1
                mouseMove(iRoot, 590, 490)
                check()
                mouseMove(control, control.width / 2, control.height / 2)
                check()
                if (!control.checkable) {
                    mousePress(control, control.width / 2, control.height / 2)
                    check()
                    mouseRelease(control, control.width / 2, control.height / 2)
                }
            }
            if (control.pImageAnimationRunning !== undefined) {
                control.pImageAnimationRunning = true
                check()
            }
            // Check boxes, radio buttons and switches ask for four files, image buttons for four with the loader.
            compare(Object.keys(seen).length, 4, JSON.stringify(Object.keys(seen)))
        }

        function test_pressesOnTransparentPixelsGoThrough() {
            var stack = createTemporaryObject(iClickThrough, iRoot)
            var spy = createTemporaryObject(iSpyComponent, iTest, { target: stack.image, signalName: "pressed" })
            waitForRendering(stack)
            // A corner of the cross is transparent, its middle opaque.
            mousePress(stack, 3, 3)
            mouseRelease(stack, 3, 3)
            compare(spy.count, 0)
            compare(stack.pressesBelow, 1)
            mousePress(stack, 24, 24)
            compare(stack.image.pControlPressed, true)
            mouseRelease(stack, 24, 24)
            compare(spy.count, 1)
            compare(stack.pressesBelow, 1)
            // Without click-through every press is the image's.
            stack.image.pAllowClickThrough = false
            mousePress(stack, 3, 3)
            mouseRelease(stack, 3, 3)
            compare(spy.count, 2)
            compare(stack.pressesBelow, 1)
        }

        function test_elidedButtonTextInTheTooltip() {
            var longText = "Restart the instance to apply the graphics settings"
            var narrow = createTemporaryObject(iButton, iRoot, { text: longText, width: 90 })
            waitForRendering(narrow)
            mouseMove(narrow, 10, 10)
            tryVerify(function() { return narrow.hovered })
            compare(narrow.UiToolTip.text, longText)
            var timer = uiTest.toolTipTimer()
            compare(timer.interval, 800)
            compare(timer.singleShot, true)
            compare(timer.active, true)
            compare(uiTest.shownToolTipText(), "")
            uiTest.fireToolTipTimer()
            compare(uiTest.shownToolTipText(), longText)
            compare(narrow.UiToolTip.visible, true)
            mouseMove(iRoot, 590, 490)
            compare(uiTest.toolTipWindow(), null)

            var wide = createTemporaryObject(iButton, iRoot, { text: "OK", y: 100 })
            waitForRendering(wide)
            mouseMove(wide, 10, 10)
            tryVerify(function() { return wide.hovered })
            compare(uiTest.toolTipTimer(), {})
            compare(wide.UiToolTip.visible, false)
        }

        // Dragging the bar, then wheeling the content: the bars' active state reaches uiBackend.
        function test_scrollingAScrollViewReportsMoving() {
            var view = createTemporaryObject(iScrollView, iRoot)
            waitForRendering(view)
            var seen = []
            var record = function() { seen.push(uiBackend.pFlickableMoving) }
            uiBackend.flickableMovingChanged.connect(record)
            mouseMove(view, 100, 100)
            compare(view.ScrollBar.vertical.policy, ScrollBar.AlwaysOn)
            mousePress(view, 197, 5)
            for (var step = 1; step <= 10; ++step)
                mouseMove(view, 197, 5 + step * 10, 16, Qt.LeftButton)
            verify(view.ScrollBar.vertical.active)
            verify(view.contentItem.contentY > 0)
            compare(uiBackend.pFlickableMoving, true)
            mouseRelease(view, 197, 105)
            // A bar under the pointer stays active; it ends when the pointer leaves the view.
            mouseMove(iRoot, 590, 490)
            tryCompare(uiBackend, "pFlickableMoving", false, 5000)
            compare(seen, [true, false])

            var before = view.contentItem.contentY
            mouseWheel(view, 100, 100, 0, -120)
            tryCompare(uiBackend, "pFlickableMoving", true, 2000)
            tryCompare(uiBackend, "pFlickableMoving", false, 5000)
            verify(view.contentItem.contentY > before)
            uiBackend.flickableMovingChanged.disconnect(record)
            compare(seen, [true, false, true, false])
        }
    }

    Component { id: iSpyComponent; SignalSpy { } }
}
