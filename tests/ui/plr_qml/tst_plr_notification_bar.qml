import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15

// The notification bar of the main window: shown along the top of the content, one at a time, the
// guest's texts as plain text, its button running the click action, the rewards centre's red dot;
// with a screenshot of the window and its bar under build/screenshots/.
Item {
    id: iRoot
    width: 100
    height: 100

    TestCase {
        id: iTest
        name: "PlrNotificationBar"
        when: windowShown

        property var win: null
        readonly property string json: '{"packageName":"com.a.game","tag":["notification_bar"]}'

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
            tryCompare(win, "pNotificationBar", null)
            win.destroy()
            win = null
        }
        function show(title, text, button, redDot) {
            win.fShowQuestNotificationWindow(json, title, text, button, redDot)
            tryVerify(function() { return win.pNotificationBar && win.pNotificationBar.visible })
            return win.pNotificationBar
        }

        function test_barAlongTheTopOfTheContentWithPlainTexts() {
            var bar = show("Daily <b>reward</b>", "Collect 5 & more <i>gems</i>", "Claim", false)
            var content = findChild(win.contentItem, "contentRow")
            var corner = content.mapToItem(null, 0, 0)
            compare(bar.x, win.x + corner.x)
            compare(bar.y, win.y + corner.y)
            compare(bar.width, content.width)
            compare(findChild(bar.contentItem, "notificationBarTitle").textFormat, Text.PlainText)
            compare(findChild(bar.contentItem, "notificationBarText").textFormat, Text.PlainText)
            compare(findChild(bar.contentItem, "notificationBarTitle").text, "Daily <b>reward</b>")
            // The bar follows its window.
            win.x += 25
            tryCompare(bar, "x", 65 + corner.x)

            waitForRendering(bar.contentItem)
            waitForRendering(win.contentItem)
            var path = uiTest.saveScreenshotWithOverlay(win, bar, "plr_notification_bar")
            verify(path !== "", "screenshot saved")
        }

        function test_oneBarAtATime() {
            var first = show("First", "", "Open", false)
            win.fShowQuestNotificationWindow(json, "Second", "", "Open", false)
            compare(win.pNotificationBar, first)
            compare(findChild(first.contentItem, "notificationBarTitle").text, "First")
            // Closed with the cross, the next one shows.
            mouseClick(findChild(first.contentItem, "notificationBarClose"))
            tryCompare(win, "pNotificationBar", null)
            compare(plrBackend.fCallsOf("onNotificationBarButtonClicked").length, 0)
            compare(plrBackend.fCallsOf("sendNotificationBarStats"), [["notification_bar_cross_clicked", json]])
            var next = show("Third", "", "", false)
            verify(!findChild(next.contentItem, "notificationBarButton").visible)
        }

        function test_buttonRunsTheClickActionAndCloses() {
            var bar = show("Reward", "Tap to claim", "Claim", false)
            mouseClick(findChild(bar.contentItem, "notificationBarButton"))
            compare(plrBackend.fCallsOf("onNotificationBarButtonClicked"), [[json]])
            compare(plrBackend.fCallsOf("sendNotificationBarStats"), [["notification_bar_claimBtn_clicked", json]])
            tryCompare(win, "pNotificationBar", null)
        }

        function test_rewardCentreRedDot() {
            var dot = findChild(win.contentItem, "topbar_rewardCenterRedDot")
            var topbar = findChild(win.contentItem, "topbar")
            show("No reward", "", "", false)
            verify(!topbar.pShowRewardCenterRedDot)
            // Even while a bar is open, a reward marks the rewards centre.
            win.fShowQuestNotificationWindow(json, "Reward", "", "", true)
            verify(topbar.pShowRewardCenterRedDot)
            topbar.pIsQuestEnabled = true
            topbar.fReloadTopbarElements()
            var button = findChild(win.contentItem, "topbar_rewardCenter")
            tryVerify(function() { return button.visible && dot.visible })
            button.clicked()
            verify(!topbar.pShowRewardCenterRedDot)
            compare(plrBackend.fCallsOf("onQuestIconClick").length, 1)
        }
    }
}
