import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15

// The launcher product's introduction, opened on the guest's first request for the product: one at a
// time over the main window; its first button starts the product, the others only close it. With a
// screenshot of the window over the player.
Item {
    id: iRoot
    width: 100
    height: 100

    TestCase {
        id: iTest
        name: "PlrLaunchLvxWindow"
        when: windowShown

        property var win: null

        function init() {
            plrBackend.fReset()
            var component = Qt.createComponent("qrc:/plr.qml")
            compare(component.status, Component.Ready, component.errorString())
            win = component.createObject(null, { x: 40, y: 30, width: 960, height: 580 })
            win.show()
            tryVerify(function() { return win.visible })
        }
        function cleanup() {
            win.fCloseAllChildWindows()
            tryCompare(win, "pLaunchLvxWindow", null)
            win.destroy()
            win = null
        }
        function open() {
            win.fOpenLaunchLvxWindow()
            var window = win.pLaunchLvxWindow
            verify(window, "the introduction is open")
            tryVerify(function() { return window.visible })
            waitForRendering(window.contentItem)
            return window
        }

        // The shown one of the items of that name (the dialog's layouts each have a close button).
        function shownChild(item, name) {
            for (var i = 0; i < item.children.length; ++i) {
                var child = item.children[i]
                if (child.objectName === name && child.visible)
                    return child
                var found = shownChild(child, name)
                if (found)
                    return found
            }
            return null
        }

        function test_oneIntroductionOverThePlayer() {
            var window = open()
            compare(window.objectName, "launchLvxWindow")
            compare(window.transientParent, win)
            compare(window.modality, Qt.ApplicationModal)
            fuzzyCompare(window.x + window.width / 2, win.x + win.width / 2, 1)
            compare(findChild(window.contentItem, "title").text, "Meet Larkvale X")
            // A second request while it is open shows the same window.
            win.fOpenLaunchLvxWindow()
            compare(win.pLaunchLvxWindow, window)
            compare(plrBackend.fCallsOf("launchLarkvaleX").length, 0)
            verify(uiTest.saveScreenshotWithOverlay(win, window, "plr_launch_lvx_window") !== "", "screenshot saved")
        }

        function test_buttons_data() {
            return [
                { tag: "open", button: "dialogButton0", text: "Open Larkvale X", launches: [[""]] },
                { tag: "not now", button: "dialogButton1", text: "Not now", launches: [] },
                { tag: "close icon", button: "closeButton", text: "", launches: [] }
            ]
        }
        function test_buttons(data) {
            var button = shownChild(open().contentItem, data.button)
            verify(button, data.button)
            if (data.text !== "")
                compare(button.text, data.text)
            mouseClick(button)
            tryCompare(win, "pLaunchLvxWindow", null)
            compare(plrBackend.fCallsOf("launchLarkvaleX"), data.launches)
        }
    }
}
