import QtQuick 2.15
import QtQuick.Layouts 1.15
import QtQuick.Window 2.15
import QtTest 1.15
import "qrc:/"

// Pop-up windows, toasts and loading windows: their sizes and places, their timers (fired here, never
// waited for) and how they go away; with screenshots of what a user sees.
Item {
    id: iRoot
    width: 400
    height: 300

    property Window pPopup: null

    Component {
        id: iPopupComponent
        UiWindowedPopup {
            Rectangle { anchors.fill: parent; color: UiTheme.colors.primary70 }
        }
    }
    Component { id: iToastComponent; UiToast { } }
    Component { id: iToastPopupComponent; UiToastPopup { } }
    Component { id: iBubbleComponent; UiErrorBubble { } }
    Component {
        id: iHelpComponent
        UiHelpPopup {
            pInnerLayout.color: UiTheme.colors.primary80
            pInnerLayout.border.width: 1
            pInnerLayout.border.color: UiTheme.colors.primary50
            pInnerLayout.padding: 12
            pInnerLayout.spacing: 6
            Text {
                Layout.fillWidth: true
                text: "Eco mode"
                font: UiTheme.fonts.titleSmall
                color: UiTheme.colors.primary10
            }
            Text {
                Layout.fillWidth: true
                text: "Lowers the frame rate of every instance to save power while you are away."
                wrapMode: Text.Wrap
                font: UiTheme.fonts.bodySmall
                color: UiTheme.colors.primary20
            }
        }
    }
    Component { id: iLoadingPopupComponent; UiLoadingPopup { } }
    Component { id: iLoadingScreenComponent; UiLoadingScreen { } }
    Component {
        id: iParentWindow
        Window {
            flags: Qt.Window | Qt.FramelessWindowHint
            color: UiTheme.colors.primary90
        }
    }
    Component { id: iSpyComponent; SignalSpy { } }

    TestCase {
        id: iTest
        name: "UiPopups"
        when: windowShown

        // The display's own answer, given back after a test that lays pop-ups out as with a compositor.
        property bool pCompositing: true
        function initTestCase() { pCompositing = UiTheme.pCompositing }
        function cleanup() { UiTheme.pCompositing = pCompositing }

        function drawn(window) {
            window.show()
            tryVerify(function() { return window.visible })
            waitForRendering(window.contentItem)
        }

        // Under a compositing manager a margin of 15 all round holds the shadow; without one (where a
        // transparent pixel shows black) there is none and the window is filled to its edges.
        function test_windowIsContentPlusShadow_data() {
            return [ { tag: "compositor", compositing: true, shadow: 15 },
                     { tag: "no compositor", compositing: false, shadow: 0 } ]
        }
        function test_windowIsContentPlusShadow(data) {
            UiTheme.pCompositing = data.compositing
            var popup = createTemporaryObject(iPopupComponent, iRoot)
            compare(popup.shadowThickness, data.shadow)
            compare(popup.width, 200 + 2 * data.shadow)
            compare(popup.height, 200 + 2 * data.shadow)
            compare(findChild(popup, "opaqueBackground").visible, !data.compositing)
            popup.shadowVisibility = false
            compare(popup.shadowThickness, 0)
            compare(popup.width, 200)
            compare(popup.height, 200)
        }

        function test_losingActivationClosesOnlyWhenAsked_data() {
            return [ { tag: "closes", closeOnPressOutside: true }, { tag: "stays", closeOnPressOutside: false } ]
        }
        function test_losingActivationClosesOnlyWhenAsked(data) {
            var other = createTemporaryObject(iParentWindow, iRoot, { x: 600, y: 100, width: 200, height: 200 })
            drawn(other)
            iRoot.pPopup = iPopupComponent.createObject(null, { x: 100, y: 100,
                                                                closeOnPressOutside: data.closeOnPressOutside })
            var spy = createTemporaryObject(iSpyComponent, iTest, { target: iRoot.pPopup, signalName: "closePopup" })
            drawn(iRoot.pPopup)
            iRoot.pPopup.requestActivate()
            tryVerify(function() { return iRoot.pPopup.active }, 3000)
            other.requestActivate()
            tryVerify(function() { return other.active }, 3000)
            if (data.closeOnPressOutside) {
                compare(spy.count, 1)
                tryCompare(iRoot, "pPopup", null)  // destroyed
            } else {
                compare(spy.count, 0)
                verify(iRoot.pPopup.visible)
                iRoot.pPopup.close()
                compare(spy.count, 1)  // any close emits and destroys
                tryCompare(iRoot, "pPopup", null)
            }
        }

        function test_errorBubbleStandsAboveItsField() {
            // Laid out as under a compositing manager: with the shadow's margin of 15 all round.
            UiTheme.pCompositing = true
            var bubble = createTemporaryObject(iBubbleComponent, iRoot, { contentWidth: 200, contentHeight: 30 })
            compare(bubble.width, 230)
            compare(bubble.height, 60)
            compare(bubble.fPosition(100, 300, 180), Qt.point(75, 243))
            compare(bubble.closeOnPressOutside, false)
            verify(bubble.flags & Qt.WindowDoesNotAcceptFocus)

            // Over a real field of a window, with its own size from the text.
            var owner = createTemporaryObject(iParentWindow, iRoot, { x: 40, y: 240, width: 300, height: 120 })
            var field = Qt.createQmlObject('import QtQuick 2.15; Rectangle { x: 60; y: 60; width: 180; height: 28; color: "#1B1E38"; border.color: "#EB553E" }',
                                           owner.contentItem)
            drawn(owner)
            var shown = createTemporaryObject(iBubbleComponent, iRoot, { pText: "Enter a number from 1 to 100" })
            verify(shown.width <= 230)
            shown.fPlaceOver(field)
            compare(shown.x, Math.floor(100 - shown.width / 2 + 90))
            compare(shown.y, 300 - shown.height + 15 - 12)
            drawn(shown)
            uiTest.saveWindowOver(shown, "popup_error_bubble", UiTheme.colors.primary90)
        }

        function test_toastTimes_data() {
            return [
                { tag: "short", duration: 100, time: 600, pause: 0 },
                { tag: "default", duration: undefined, time: 3000, pause: 2400 },
                { tag: "long", duration: 5000, time: 5000, pause: 4400 },
            ]
        }
        function test_toastTimes(data) {
            var toast = createTemporaryObject(iToastComponent, iRoot)
            compare(toast.visible, false)
            toast.fShow("Screenshot saved", data.duration)
            compare(toast.pTime, data.time)
            compare(toast.visible, true)
            compare(toast.pAnimation.duration, 300)
            compare(toast.pAnimation.to, 1)
            var steps = toast.pHoldAnimation.animations
            compare(steps[0].duration, data.pause)
            compare(steps[1].duration, 300)
            compare(steps[1].to, 0)
            verify(toast.pAnimation.running)
            // Faded in, the toast's time fully shown starts only once its window has presented it so.
            toast.pAnimation.complete()
            compare(toast.opacity, 1)
            verify(!toast.pHoldAnimation.running)
            var held = createTemporaryObject(iSpyComponent, iTest, { target: toast.pHoldAnimation, signalName: "started" })
            held.wait(30000)
            // The end of the animation hides the toast.
            toast.pHoldAnimation.complete()
            compare(toast.opacity, 0)
            compare(toast.visible, false)
        }

        function test_toastWindowPlaceTimerAndEnd() {
            var owner = createTemporaryObject(iParentWindow, iRoot, { x: 0, y: 0, width: 1000, height: 600 })
            drawn(owner)
            var toast = iToastPopupComponent.createObject(null, { transientParent: owner, width: 200,
                                                                   pToastMessage: "Copied" })
            iRoot.pPopup = toast
            var closing = createTemporaryObject(iSpyComponent, iTest, { target: toast, signalName: "closing" })
            toast.fShowMessage(0)
            compare(toast.x, 400)
            compare(toast.y, 510)
            verify(toast.visible)
            compare(toast.pToastTimer.interval, 2000)
            compare(toast.pToastTimer.repeat, false)
            verify(toast.pToastTimer.running)
            toast.pToastTimer.triggered()
            compare(closing.count, 1)
            compare(toast.visible, false)
            tryCompare(iRoot, "pPopup", null)  // destroyed
        }

        function test_screenshots() {
            // As a user sees them under a compositing manager: with their shadows.
            UiTheme.pCompositing = true
            var owner = createTemporaryObject(iParentWindow, iRoot, { x: 0, y: 0, width: 640, height: 400 })
            var toast = createTemporaryObject(iToastComponent, owner.contentItem, { x: 180, y: 330, pMaximumWidth: 300 })
            toast.fShow("Screenshot saved to the media folder")
            toast.pAnimation.pause()
            toast.opacity = 1
            var toastWindow = iToastPopupComponent.createObject(null, { transientParent: owner,
                                                                         pToastMessage: "Macro recording started" })
            drawn(owner)
            toastWindow.fShowMessage(0, 0.15)
            // Its timer would close and destroy it before a slow machine has drawn it for the picture
            // (test_toastWindowPlaceTimerAndEnd fires the timer).
            toastWindow.pToastTimer.stop()
            drawn(toastWindow)
            uiTest.saveScreenshot(owner.contentItem, "popup_toast")
            uiTest.saveWindowOver(toastWindow, "popup_toast_window", UiTheme.colors.primary90)
            toastWindow.fClosePopup()

            var help = createTemporaryObject(iHelpComponent, iRoot, { x: 100, y: 100 })
            drawn(help)
            uiTest.saveWindowOver(help, "popup_help", UiTheme.colors.primary20)
            help.arrowPosition = UiHelpPopup.ArrowPosition.TopCenter
            waitForRendering(help.contentItem)
            uiTest.saveWindowOver(help, "popup_help_top", UiTheme.colors.primary90)

            var loading = createTemporaryObject(iLoadingPopupComponent, iRoot, { pText: "Installing the app" })
            drawn(loading)
            compare(loading.width, 200 + 30)
            compare(loading.modality, Qt.ApplicationModal)
            uiTest.saveWindowOver(loading, "popup_loading", UiTheme.colors.primary20)
            loading.close()

            var screen = createTemporaryObject(iLoadingScreenComponent, iRoot)
            compare(screen.width, 222)
            compare(screen.height, 139)
            compare(screen.title, "Larkvale Loading")
            drawn(screen)
            compare(screen.pImageAnimationRunning, true)
            uiTest.saveWindowOver(screen, "popup_loading_screen", UiTheme.colors.primary90)
            screen.close()
            compare(screen.pImageAnimationRunning, false)
        }
    }
}
