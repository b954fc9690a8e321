import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import "qrc:/"

// The sync window over the module's own list of instances: each row shows the instance's display name
// from the configuration, and its check box and "Select all" write isChecked into the module's rows;
// rows the module removes leave the window's selection.
TestCase {
    id: iCase
    name: "MnsSync"
    when: windowShown
    width: 200
    height: 100

    Component { id: iWindowComponent; MnsSyncOperationWindow {} }

    property var win: null

    function init() {
        mnsTest.syncAddInstance("Pie64_1")
        mnsTest.syncAddInstance("Pie64_2")
    }
    function cleanup() {
        if (win)
            win.destroy()
        win = null
        mnsTest.syncRemoveInstance("Pie64_1")
        mnsTest.syncRemoveInstance("Pie64_2")
    }
    function open() {
        win = iWindowComponent.createObject(null)
        win.show()
        tryVerify(function() { return win.visible }, 5000)
        waitForRendering(win.contentItem)
        return win
    }
    function row(name) { return findChild(win.contentItem, "syncRow_" + name) }

    function test_checkBoxesWriteTheModulesRows() {
        open()
        compare(row("Pie64_1").text, "Farm 1")
        compare(row("Pie64_2").text, "Farm 2")
        mouseClick(row("Pie64_2"))
        compare(mnsTest.syncCheckedInstances(), ["Pie64_2"])
        compare(win.pSelectedInstances, ["Pie64_2"])
        var selectAll = findChild(win.contentItem, "syncSelectAll")
        mouseClick(selectAll)
        compare(mnsTest.syncCheckedInstances(), ["Pie64_1", "Pie64_2"])
        compare(win.pSelectedInstances, ["Pie64_2", "Pie64_1"])
        verify(mnsTest.saveScreenshot(win, "mns-sync-window-module-list") !== "")
        mouseClick(selectAll)
        compare(mnsTest.syncCheckedInstances(), [])
        verify(!findChild(win.contentItem, "syncActionButton").enabled)
    }

    // The module keeps a row's check across windows; a row it removes (its instance joined another
    // sync or stopped) leaves the selection, and one it adds comes unchecked.
    function test_rowsKeptAndChangedByTheModule() {
        open()
        mouseClick(row("Pie64_1"))
        win.close()
        win = null
        open()
        verify(row("Pie64_1").checked)
        compare(win.pSelectedInstances, ["Pie64_1"])
        verify(findChild(win.contentItem, "syncActionButton").enabled)
        mnsTest.syncRemoveInstance("Pie64_1")
        tryCompare(win, "pSelectedInstances", [])
        verify(!findChild(win.contentItem, "syncActionButton").enabled)
        mnsTest.syncAddInstance("Pie64_1")
        tryVerify(function() { return row("Pie64_1") !== null })
        verify(!row("Pie64_1").checked)
        compare(mnsTest.syncCheckedInstances(), [])
    }
}
