import QtQuick 2.15
import QtTest 1.15
import "qrc:/"

// Every action of the product's list by which a user saves the configuration (src/res/user_saves.list,
// rows "conf"), on a writer that fails: the user is told, nothing says "saved", the change stays
// pending and is not in the file, the player is not restarted on it; and the same action once the
// writer works again puts the change into the file.
Item {
    id: iRoot
    width: 800
    height: 600

    // Stands in for the settings window a page tells its results to.
    QtObject {
        id: iWindow
        property var toasts: []
        property int closes: 0
        property int loaders: 0
        function fShowToast(text) { toasts = toasts.concat([text]) }
        function fCloseWindow() { closes += 1 }
        // The user answers "Restart now".
        function fShowRestartDialog(notice, onRestartNow) { onRestartNow() }
        function fShowRestartLoader() { loaders += 1 }
        function fShowQuestion() {}
    }

    TestCase {
        name: "PlrUserSaves"
        when: windowShown

        readonly property string pFailed: "Changes could not be saved. Save them again."
        // A setting no page shows: the pending change each save must carry into the file.
        readonly property string pKey: "lkv.install_date"
        property var page: null

        // How each listed function is driven; a listed function missing here fails its row.
        function drive(row, page) {
            switch (row[1]) {
            case "fSave":
            case "fRestartNow":
                page[row[1]]()
                return true
            case "fCommit":
                return page.fCommit() || true
            case "fAnswerArrived":
                // The last awaited answer of the guest: what it took is stored, then committed.
                page.pMessages = []
                page.pTaken = []
                page.pAllSucceeded = true
                page.pPendingAnswers = 1
                page.fAnswerArrived(true, "", function() {})
                return true
            }
            return false
        }

        function init() {
            plrBackend.fReset()
            uiBackend.confDiscard()
            iWindow.toasts = []
            iWindow.closes = 0
            iWindow.loaders = 0
        }

        function cleanup() {
            uiTest.setConfWritable(true)
            if (page)
                page.destroy()
            page = null
            uiBackend.confDiscard()
        }

        function test_failedSaveIsToldAndKept_data() {
            var rows = []
            var actions = uiTest.userSaveActions()
            for (var i = 0; i < actions.length; ++i) {
                var row = actions[i]
                if (row[2] !== "conf")
                    continue
                // In the player and in another program (which closes the window after a save).
                rows.push({ tag: row[0] + " " + row[1] + " plr", row: row, parentWindow: "plr" })
                if (row[1] === "fSave")
                    rows.push({ tag: row[0] + " " + row[1], row: row, parentWindow: "" })
            }
            verify(rows.length > 0, "the list has configuration rows")
            return rows
        }

        function test_failedSaveIsToldAndKept(data) {
            var file = data.row[0].split("/").pop()
            var component = Qt.createComponent("qrc:/" + file)
            verify(component.status === Component.Ready, file + ": " + component.errorString())
            page = component.createObject(iRoot, { pParentWindow: data.parentWindow, pVmName: "Pie64",
                                                   pSettingsWindow: iWindow, width: 800, height: 600 })
            verify(page !== null)
            var value = "saved " + data.tag
            uiBackend.confSetString(pKey, value)
            value = pKey + "=\"" + value + "\""

            verify(uiTest.setConfWritable(false))
            verify(drive(data.row, page), "no way to drive " + data.row[1])
            compare(iWindow.toasts, [pFailed], "what the user is told")
            verify(uiBackend.confIsPropModified(pKey), "the change stays pending")
            verify(uiTest.confFileText().indexOf(value) < 0, "the file keeps what it had")
            compare(iWindow.closes, 0, "the window stays open with the change")
            compare(iWindow.loaders, 0, "no restart screen")
            compare(plrBackend.fCallsOf("restartPlayer").length, 0, "no restart on a failed save")

            verify(uiTest.setConfWritable(true))
            iWindow.toasts = []
            verify(drive(data.row, page))
            verify(iWindow.toasts.indexOf(pFailed) < 0, "saved the second time: " + iWindow.toasts)
            verify(!uiBackend.confIsPropModified(pKey))
            verify(uiTest.confFileText().indexOf(value) >= 0, "the file holds the change")
        }
    }
}
