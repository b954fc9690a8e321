import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15

// The exit window: a close request while the exit-promotion list is ready offers it in place of the
// close question; it shows the list's title (or the default question) and its rows as plain text with
// the arrow of their kind; a row click carries out the row's action and closes it, "Close" closes the
// player, "Cancel" only the window. With a screenshot of the window over the player.
Item {
    id: iRoot
    width: 100
    height: 100

    // The exit-promotion model as the player hands it to QML: four roles, the title, the ready flag and
    // the click slot (recorded).
    ListModel {
        id: iModel
        property string pTitleString: ""
        property bool pReady: true
        property var clicked: []
        function perfomClickAction(index) { clicked.push(index) }

        ListElement { name: "Kingdom <b>Rush</b>"; description: "Strategy"; image: "qrc:/qrcAssets/LarkvaleLogo.svg"; action: "InstallPlay" }
        ListElement { name: "Sky Racers"; description: "Race across floating islands, collect boosts and beat your friends in weekly cups"; image: "qrc:/qrcAssets/LarkvaleLogo.svg"; action: "UserBrowser" }
        ListElement { name: "Puzzle Tales"; description: "Puzzle"; image: "qrc:/qrcAssets/LarkvaleLogo.svg"; action: "OpenPlayHub" }
    }

    TestCase {
        id: iTest
        name: "PlrExitPromotions"
        when: windowShown

        property var win: null
        property var topbar: null

        function init() {
            plrBackend.fReset()
            iModel.pTitleString = ""
            iModel.pReady = true
            iModel.clicked = []
            plrBackend.pExitPromotionViewModel = iModel
            var component = Qt.createComponent("qrc:/plr.qml")
            compare(component.status, Component.Ready, component.errorString())
            win = component.createObject(null, { x: 40, y: 30, width: 960, height: 580 })
            win.show()
            tryVerify(function() { return win.visible })
            topbar = findChild(win.contentItem, "topbar")
            verify(topbar)
        }
        function cleanup() {
            var open = exitWindow()
            if (open)
                open.close()
            tryVerify(function() { return exitWindow() === null })
            if (topbar.pCloseDialog)
                topbar.pCloseDialog.close()
            win.destroy()
            win = null
            plrBackend.pExitPromotionViewModel = null
        }
        function exitWindow() { return findChild(topbar, "exitPromotionsWindow") }
        function requestClose() {
            mouseClick(findChild(topbar, "topbar_close"))
            var window = exitWindow()
            verify(window, "the exit window is offered")
            tryVerify(function() { return window.visible })
            waitForRendering(window.contentItem)
            return window
        }
        function row(window, index) { return findChild(window.contentItem, "exitPromotion" + index) }
        function textOf(item, name) { return findChild(item, name).text }

        function test_offeredOnlyWhileTheListIsReady_data() {
            return [
                { tag: "ready", ready: true, model: true, offered: true },
                { tag: "not ready", ready: false, model: true, offered: false },
                { tag: "no model", ready: true, model: false, offered: false }
            ]
        }
        function test_offeredOnlyWhileTheListIsReady(data) {
            iModel.pReady = data.ready
            if (!data.model)
                plrBackend.pExitPromotionViewModel = null
            topbar.fShowClosePlrMsg()
            compare(exitWindow() !== null, data.offered)
            compare(topbar.pCloseDialog !== null, !data.offered)
        }

        function test_titleRowsAndArrowsAsPlainText() {
            var window = requestClose()
            compare(window.title, "Larkvale Exit Window")
            compare(textOf(window.contentItem, "title"), "Close Larkvale")
            compare(textOf(window.contentItem, "exitPromotionsQuestion"),
                    "Would you like to try these popular games before you go?")
            compare(window.transientParent, win)
            compare(window.modality, Qt.ApplicationModal)
            // 360 wide inside its shadow, centred over the player.
            compare(findChild(window.contentItem, "dialog").width, 360)
            fuzzyCompare(window.x + window.width / 2, win.x + win.width / 2, 1)

            var first = row(window, 0)
            compare(first.height, 66)
            compare(textOf(first, "exitPromotionName"), "Kingdom <b>Rush</b>")
            compare(findChild(first, "exitPromotionName").textFormat, Text.PlainText)
            compare(findChild(first, "exitPromotionDescription").maximumLineCount, 2)
            compare(findChild(first, "exitPromotionImage").width, 40)
            compare(findChild(first, "exitPromotionArrow").asset, "RightArrow")
            compare(findChild(row(window, 1), "exitPromotionArrow").asset, "LinkArrow")
            compare(findChild(row(window, 2), "exitPromotionArrow").asset, "RightArrow")
            compare(row(window, 1).y - (first.y + first.height), 16)
            verify(row(window, 3) === null)
            // Both buttons are as wide as each other, whatever their texts need.
            compare(findChild(window.contentItem, "dialogButton0").width, 136)
            compare(findChild(window.contentItem, "dialogButton1").width, 136)

            // The cloud's title replaces the question.
            iModel.pTitleString = "Before you go: <i>new</i> games"
            compare(textOf(window.contentItem, "exitPromotionsQuestion"), "Before you go: <i>new</i> games")
            iModel.pTitleString = ""
            waitForRendering(window.contentItem)
            verify(uiTest.saveScreenshotWithOverlay(win, window, "plr_exit_promotions_window") !== "", "screenshot saved")
        }

        // The window's own texts follow the language, its title (shown by the task switcher) too; the
        // list's come from the cloud as they stand.
        function test_ownTextsFollowTheTranslation() {
            var window = requestClose()
            uiTest.setPseudoTranslation(true)
            try {
                compare(window.title, "\u00bbLarkvale Exit Window")
                compare(textOf(window.contentItem, "title"), "\u00bbClose Larkvale")
                compare(textOf(window.contentItem, "exitPromotionsQuestion"),
                        "\u00bbWould you like to try these popular games before you go?")
                compare(findChild(window.contentItem, "dialogButton0").text, "\u00bbClose")
                compare(findChild(window.contentItem, "dialogButton1").text, "\u00bbCancel")
                compare(textOf(row(window, 0), "exitPromotionName"), iModel.get(0).name)
            } finally {
                uiTest.setPseudoTranslation(false)
            }
        }

        function test_aRowClickActsAndClosesTheWindow() {
            var window = requestClose()
            mouseClick(row(window, 1))
            compare(iModel.clicked, [1])
            tryVerify(function() { return exitWindow() === null })
            compare(plrBackend.fCallsOf("onCloseCalled").length, 0)
            // A right click is no choice.
            window = requestClose()
            mouseClick(row(window, 0), 10, 10, Qt.RightButton)
            compare(iModel.clicked, [1])
            verify(exitWindow() !== null)
        }

        function test_buttons_data() {
            return [
                { tag: "Close", button: "dialogButton0", text: "Close", closes: 1 },
                { tag: "Cancel", button: "dialogButton1", text: "Cancel", closes: 0 },
                { tag: "close icon", button: "closeButton", text: "", closes: 0 }
            ]
        }
        function test_buttons(data) {
            var window = requestClose()
            var button = findChild(window.contentItem, data.button)
            if (data.text !== "")
                compare(button.text, data.text)
            mouseClick(button)
            tryVerify(function() { return exitWindow() === null })
            compare(plrBackend.fCallsOf("onCloseCalled").length, data.closes)
            compare(iModel.clicked, [])
        }
    }
}
