import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15

// The store-install popup of the main window: shown for a store request that needs the user first, it
// sends that request only from its install button; prepared for an "installApp" start, shown for its
// own package, dismissed when the store page opened.
Item {
    id: iRoot
    width: 100
    height: 100

    TestCase {
        id: iTest
        name: "PlrFlePopup"
        when: windowShown

        property var win: null

        function init() {
            plrBackend.fReset()
            var component = Qt.createComponent("qrc:/plr.qml")
            compare(component.status, Component.Ready, component.errorString())
            win = component.createObject(null, { width: 960, height: 580 })
            win.show()
            tryVerify(function() { return win.visible })
        }
        function cleanup() {
            win.fCloseAllChildWindows()
            win.destroy()
            win = null
        }
        function shownPopup() {
            var popup = win.pFlePopup
            verify(popup !== null)
            tryVerify(function() { return popup.visible })
            waitForRendering(popup.contentItem)
            return popup
        }

        function test_onlyTheInstallButtonSendsTheStoreRequest() {
            win.fShowFlePopup("com.android.vending", "com.example.game", "{\"ref\":\"x&y\"}", "cmd", "Pie64")
            var popup = shownPopup()
            compare(popup.pAppPackage, "com.example.game")
            compare(popup.transientParent, win)
            // Over the main window, not somewhere on the screen.
            verify(popup.x >= win.x && popup.x + popup.width <= win.x + win.width)
            // The card without a cloud answer: the package as its name, the default banner.
            compare(findChild(popup.contentItem, "flePopupName").text, "com.example.game")
            tryVerify(function() { return findChild(popup.contentItem, "flePopupBanner").status === Image.Ready })
            compare(plrBackend.fCallsOf("launchAppStore").length, 0)
            compare(plrBackend.fCallsOf("sendPopupStats"), [["fle_gp", "impression", "com.example.game"]])
            uiTest.saveWindowOver(popup, "plr_fle_popup", "#1B1E38")
            // Put away and shown again (with its player): the user has seen it once.
            popup.hide()
            popup.show()
            waitForRendering(popup.contentItem)
            compare(plrBackend.fCallsOf("sendPopupStats").length, 1)

            mouseClick(findChild(popup.contentItem, "flePopupInstall"))
            compare(plrBackend.fCallsOf("launchAppStore"),
                    [["com.android.vending", "com.example.game", "{\"ref\":\"x&y\"}", "cmd"]])
            tryVerify(function() { return win.pFlePopup === null })
            compare(plrBackend.fCallsOf("sendPopupStats")[1], ["fle_gp", "install_clicked", "com.example.game"])
        }

        function test_closingThePopupSendsNothing() {
            win.fShowFlePopup("com.android.vending", "com.example.game", "", "cmd", "Pie64")
            var popup = shownPopup()
            mouseClick(findChild(popup.contentItem, "flePopupClose"))
            tryVerify(function() { return win.pFlePopup === null })
            compare(plrBackend.fCallsOf("launchAppStore").length, 0)
            compare(plrBackend.fCallsOf("sendPopupStats"), [["fle_gp", "impression", "com.example.game"],
                                                             ["fle_gp", "close_clicked", "com.example.game"]])
        }

        function test_preparedPopupServesItsPackageOnly() {
            win.fCreateFlePopup("\"com.example.game\"", "Pie64")
            var prepared = win.pFlePopup
            verify(prepared !== null)
            verify(!prepared.visible)
            compare(prepared.pAppPackage, "com.example.game")
            // The store request for that package shows the prepared popup.
            win.fShowFlePopup("com.android.vending", "com.example.game", "", "installApp", "Pie64")
            compare(win.pFlePopup, prepared)
            verify(shownPopup() === prepared)
            // Another package gets a popup of its own.
            win.fShowFlePopup("com.android.vending", "com.example.other", "", "cmd", "Pie64")
            compare(shownPopup().pAppPackage, "com.example.other")
            // The store page opened: the popup goes, shown or only prepared.
            win.fCloseFlePopup()
            tryVerify(function() { return win.pFlePopup === null })
            win.fCreateFlePopup("com.example.game", "Pie64")
            verify(win.pFlePopup !== null)
            win.fCloseFlePopup()
            tryVerify(function() { return win.pFlePopup === null })
            compare(plrBackend.fCallsOf("launchAppStore").length, 0)
        }
    }
}
