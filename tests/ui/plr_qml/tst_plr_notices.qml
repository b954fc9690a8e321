import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15

// What the main window shows when the program tells it: the on-battery warning, the creator effects'
// toasts, the one-core warning after boot and the screen translation with its answers. Each is saved as
// a screenshot under build/screenshots/.
Item {
    id: iRoot
    width: 100
    height: 100

    // The translation service's answer: a picture of the game with its texts translated.
    Component {
        id: iTranslatedArt
        Window {
            width: 640
            height: 360
            Rectangle {
                anchors.fill: parent
                color: "#20603a"
                Text {
                    anchors.centerIn: parent
                    text: "Welcome back, hero!\nTap to continue"
                    horizontalAlignment: Text.AlignHCenter
                    color: "white"
                    font.pixelSize: 40
                    font.bold: true
                }
            }
        }
    }
    // "LiveImageProvider" as the player publishes it: the translated picture.
    QtObject {
        id: iProvider
        property var image
    }

    TestCase {
        id: iTest
        name: "PlrMainWindowNotices"
        when: windowShown

        property var win: null

        function init() {
            plrBackend.fReset()
            uiBackend.confDiscard()
            var component = Qt.createComponent("qrc:/plr.qml")
            compare(component.status, Component.Ready, component.errorString())
            win = component.createObject(null, { width: 960, height: 580 })
            win.show()
            tryVerify(function() { return win.visible })
            win.fUiHideBootProgressBar(false)
        }
        function cleanup() {
            win.fCloseAllChildWindows()
            win.destroy()
            win = null
            uiTest.setContextProperty("LiveImageProvider", null)
        }

        function test_chargerWarning() {
            // Switched off, or shown within the day: no warning, and nothing reported.
            plrBackend.answers = { isChargerWarningRequired: false }
            win.fShowChargerWarning()
            compare(win.pChargerWarningPrompt, null)
            compare(plrBackend.fCallsOf("sendPopupStats").length, 0)
            plrBackend.answers = {}
            win.fShowChargerWarning()
            compare(plrBackend.fCallsOf("sendPopupStats"), [["charger_warning", "impression"]])
            var dialog = win.pChargerWarningPrompt
            verify(dialog)
            compare(dialog.objectName, "chargerWarningDialog")
            compare(dialog.title, "Your PC is running on battery")
            compare(dialog.pDescription, "Plug in the charger: on battery power your PC may slow down games on Larkvale.")
            tryVerify(function() { return dialog.visible })
            // A second warning while one shows brings that one forward.
            win.fShowChargerWarning()
            compare(win.pChargerWarningPrompt, dialog)
            compare(plrBackend.fCallsOf("isChargerWarningRequired").length, 2)
            waitForRendering(dialog.contentItem)
            verify(uiTest.saveUserScreenshot(dialog.contentItem, "plr_charger_warning") !== "")
            dialog.pButtonsList.pButtons[0].clicked()
            tryCompare(win, "pChargerWarningPrompt", null)
        }

        function test_creatorEffectToasts() {
            win.fShowCheckEffectUpgrade()
            var toast = win.pToast
            verify(toast)
            compare(toast.pToastMessage, "Looking for new creator effects...")
            tryVerify(function() { return toast.visible })
            waitForRendering(toast.contentItem)
            verify(uiTest.saveScreenshotWithOverlay(win, toast, "plr_effect_upgrade_check") !== "")
            win.fShowEffectUpgradeFinished()
            tryVerify(function() { return win.pToast && win.pToast !== toast && win.pToast.visible })
            compare(win.pToast.pToastMessage, "New creator effects are ready")
            waitForRendering(win.pToast.contentItem)
            verify(uiTest.saveScreenshotWithOverlay(win, win.pToast, "plr_effect_upgrade_finished") !== "")
        }

        function test_rawModeWarningAfterBootIsShownOnce() {
            uiBackend.confSetBool("lkv.show_raw_mode_warning", true)
            uiBackend.confCommit()
            win.fShowRawModeWarningAfterBoot()
            compare(plrBackend.fCallsOf("showRawModeWarningPopup"), [[]])
            compare(uiBackend.confGetBool("lkv.show_raw_mode_warning"), false)
            verify(!uiBackend.confIsModified())
        }

        function test_screenTranslation() {
            win.fOpenScreenTranslateWindow()
            var w = win.pScreenTranslateWindow
            verify(w)
            compare(plrBackend.fCallsOf("getTranslatedImage"), [[]])
            tryVerify(function() { return w.visible })
            // Over the render area.
            var area = findChild(win.contentItem, "iGlContainer")
            var origin = area.mapToGlobal(0, 0)
            compare([w.x, w.y, w.width, w.height], [origin.x, origin.y, area.width, area.height])
            compare(w.pState, "waiting")
            compare(findChild(w.contentItem, "screenTranslateMessage").text, "Translating the screen...")
            // A second request while it is open brings it forward and asks for nothing.
            compare(win.fOpenScreenTranslateWindow(), w)
            compare(plrBackend.fCallsOf("getTranslatedImage").length, 1)
            waitForRendering(w.contentItem)
            verify(uiTest.saveScreenshotWithOverlay(win, w, "plr_screen_translate_waiting") !== "")

            // The answer: the translated picture fills the window.
            var art = iTranslatedArt.createObject(null)
            art.show()
            tryVerify(function() { return art.visible })
            waitForRendering(art.contentItem)
            var grabbed = false
            art.contentItem.grabToImage(function(result) { iProvider.image = result.image; grabbed = true })
            tryVerify(function() { return grabbed })
            art.destroy()
            uiTest.setContextProperty("LiveImageProvider", iProvider)
            win.fTranslatedImageResponse(true)
            compare(w.pState, "translated")
            var picture = findChild(w.contentItem, "screenTranslatePicture")
            verify(picture.visible)
            waitForRendering(w.contentItem)
            var shot = grabImage(w.contentItem)
            var pixel = shot.pixel(w.width / 4, w.height * 3 / 4)
            verify(pixel.g > 0.3 && pixel.r < 0.3, "translated picture not shown: " + pixel)
            verify(uiTest.saveScreenshotWithOverlay(win, w, "plr_screen_translate_translated") !== "")

            // A failed answer says so.
            win.fTranslatedImageResponse(false)
            compare(w.pState, "failed")
            verify(!picture.visible)
            compare(findChild(w.contentItem, "screenTranslateMessage").text,
                    "The screen could not be translated. Please try again later.")
            waitForRendering(w.contentItem)
            verify(uiTest.saveScreenshotWithOverlay(win, w, "plr_screen_translate_failed") !== "")

            // The cross closes it; an answer after that goes nowhere.
            findChild(w.contentItem, "screenTranslateClose").clicked()
            tryCompare(win, "pScreenTranslateWindow", null)
            win.fTranslatedImageResponse(true)
        }
    }
}
