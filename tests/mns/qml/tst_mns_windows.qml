import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import "qrc:/"

// The merge, import and export windows driven as a user does, each pictured under build/artifacts/ui/.
TestCase {
    id: iCase
    name: "MnsWindows"
    when: windowShown
    width: 100
    height: 100

    Component { id: iMerge; MnsMergeMacroWindow {} }
    Component { id: iOwner; Window {} }
    Component { id: iImport; MnsMacroImportWindow {} }
    Component { id: iExport; MnsMacroExportWindow {} }

    property var pWindow: null

    function init() {
    }
    function cleanup() {
        if (pWindow && pWindow.visible)
            pWindow.close()
        pWindow = null
    }
    function shown(window) {
        verify(window)
        pWindow = window
        window.show()
        tryVerify(function() { return window.visible && window.width > 0 }, 5000)
        waitForRendering(window.contentItem)
        return window
    }
    function find(window, name) {
        var item = findChild(window.contentItem, name)
        verify(item, name)
        return item
    }
    function picture(window, name) {
        waitForRendering(window.contentItem)
        verify(mnsTest.saveScreenshot(window, name) !== "", name)
    }

    function test_newMergeShowsHowAndMakesTheMacro() {
        mnsTest.setMacros(["A", "B", "C", "+Folder"])
        var win = shown(iMerge.createObject(null, { pCurrentMergeMacroName: "Macro (3)",
                                                   pMacrosAvailableToMergeListModel: ["A", "B", "C"] }))
        verify(find(win, "mergeHelpText").visible)
        compare(find(win, "mergeSubmit").enabled, false)
        picture(win, "mns_merge_new")

        for (var name of ["A", "B", "C"])
            mouseClick(find(win, "available_" + name))
        compare(win.pCount, 3)
        win.pMergedMacrosListModel.bindMergeConfigrations(2)
        compare(win.pCount, 2)
        // A name the list has, or a folder's, blocks the merge with its error.
        var field = find(win, "mergeName")
        field.text = "b"
        compare(win.pNameCheck, 2)
        compare(find(win, "mergeSubmit").enabled, false)
        field.text = "folder"
        compare(win.pNameCheck, 13)
        field.text = "  Farm run  "
        compare(win.pNameCheck, 0)
        mouseClick(find(win, "mergeSubmit"))
        // Created under the trimmed name, with the two steps.
        compare(mnsBackend.getMacrosListModel(), ["A", "B", "C", "Farm run"])
        compare(mnsTest.stepCount("Farm run"), 2)
    }

    // A step dragged past the last row, in one quick move or in small steps, goes last; past the first
    // row, first.
    function test_aStepDraggedPastTheEndsGoesThere_data() {
        return [{ tag: "one move", steps: 1 }, { tag: "small steps", steps: 12 }]
    }
    function test_aStepDraggedPastTheEndsGoesThere(d) {
        mnsTest.setMacros(["A", "B", "C"])
        var win = shown(iMerge.createObject(null, { pCurrentMergeMacroName: "Macro (4)",
                                                   pMacrosAvailableToMergeListModel: ["A", "B", "C"] }))
        for (var name of ["A", "B", "C"])
            mouseClick(find(win, "available_" + name))
        var steps = find(win, "mergeSteps")
        waitForRendering(win.contentItem)
        tryVerify(function() { return steps.itemAtIndex(2) !== null }, 5000, "the third step drawn")
        var names = function() {
            var out = []
            for (var i = 0; i < steps.count; ++i)
            {
                var list = win.pMergedMacrosListModel.data(win.pMergedMacrosListModel.index(i, 0), 0)
                out.push(list.data(list.index(0, 0), Qt.DisplayRole))
            }
            return out
        }
        var drag = function(from, toY) {
            var handle = findChild(steps.itemAtIndex(from), "dragHandle")
            var start = handle.mapToItem(steps, handle.width / 2, handle.height / 2)
            mousePress(steps, start.x, start.y)
            for (var k = 1; k <= d.steps; ++k)
                mouseMove(steps, start.x, start.y + (toY - start.y) * k / d.steps)
            mouseRelease(steps, start.x, toY)
            waitForRendering(win.contentItem)
        }
        var last = steps.itemAtIndex(2)
        drag(0, last.y + last.height + 8)
        compare(names(), ["B", "C", "A"])
        drag(2, -2)
        compare(names(), ["A", "B", "C"])
    }

    function test_editOfAMergedMacroWithItsOptionsOpen() {
        mnsTest.setMacros(["A", "B", "C", "Merged"])
        var win = shown(iMerge.createObject(null, { pCurrentMergeMacroName: "Merged", pCurrentMergeMacroIndex: 3,
                                                   pIsUpdateMergeMacro: true,
                                                   pMacrosAvailableToMergeListModel: ["A", "B", "C"],
                                                   pMergedMacrosListModel: mnsBackend.getMergeConfigrationListModel(3) }))
        compare(find(win, "mergeTitle").text, "Edit merged macro")
        verify(!find(win, "mergeName").enabled)
        var steps = find(win, "mergeSteps")
        var first = steps.itemAtIndex(0)
        verify(findChild(first, "ungroupButton").visible)           // [A, B] is a group
        verify(!findChild(steps.itemAtIndex(1), "ungroupButton").visible)
        verify(!findChild(first, "groupButton").visible)
        verify(findChild(steps.itemAtIndex(1), "groupButton").visible)
        mouseClick(findChild(first, "optionsButton"))
        verify(findChild(first, "rowSettings").visible)
        // The speed shows 1x for 1.0; choosing 2.5x stores 2.5 in the macro's own step.
        var speed = findChild(first, "speedChoice")
        compare(speed.currentText, "1x")
        speed.currentIndex = 4
        speed.activated(4)
        compare(mnsTest.accelerationOf("Merged", 0), 2.5)
        compare(speed.currentText, "2.5x")
        // Opening another row's options closes this one's.
        mouseClick(findChild(steps.itemAtIndex(1), "optionsButton"))
        verify(!findChild(first, "rowSettings").visible)
        mouseClick(findChild(first, "optionsButton"))
        picture(win, "mns_merge_edit")

        win.pMergedMacrosListModel.bindMergeConfigrations(1)
        compare(mnsTest.stepCount("Merged"), 2)    // the structure changes only on Update
        mouseClick(find(win, "mergeSubmit"))
        compare(mnsTest.stepCount("Merged"), 1)
    }

    function test_closingAnEditReadsTheMacroBack() {
        mnsTest.setMacros(["A", "Merged"])
        var win = shown(iMerge.createObject(null, { pCurrentMergeMacroName: "Merged", pCurrentMergeMacroIndex: 1,
                                                   pIsUpdateMergeMacro: true,
                                                   pMergedMacrosListModel: mnsBackend.getMergeConfigrationListModel(1) }))
        // No metadata file to read back from: the macro stays as it is.
        mouseClick(find(win, "mergeClose"))
        compare(mnsBackend.getMacrosListModel(), ["A", "Merged"])
        compare(mnsTest.stepCount("Merged"), 2)
    }

    // The manager destroyed with an edit open (the guest's app has macros off): the edit is read back from
    // the file as a close does, not left in the record for the next save.
    function test_anEditIsReadBackWhenItsManagerGoes() {
        mnsTest.setMacros(["A", "B", "C", "Merged"])
        verify(mnsTest.writeMetadata())
        var manager = iOwner.createObject(null)
        var win = shown(iMerge.createObject(manager, { pCurrentMergeMacroName: "Merged", pCurrentMergeMacroIndex: 3,
                                                      pIsUpdateMergeMacro: true,
                                                      pMacrosAvailableToMergeListModel: ["A", "B", "C"],
                                                      pMergedMacrosListModel: mnsBackend.getMergeConfigrationListModel(3) }))
        var first = find(win, "mergeSteps").itemAtIndex(0)
        mouseClick(findChild(first, "optionsButton"))
        var speed = findChild(first, "speedChoice")
        speed.currentIndex = 4
        speed.activated(4)
        compare(mnsTest.accelerationOf("Merged", 0), 2.5)
        manager.destroy()
        tryVerify(function() { return mnsTest.accelerationOf("Merged", 0) === 1 }, 5000, "the edit stayed in the record")
    }

    // Lists the files as the manager does and waits for the lists.
    function listed(readable, unreadable) {
        mnsBackend.setImportMacrosModel(mnsTest.importFiles(readable, unreadable))
        tryVerify(function() {
            return mnsBackend.pRenameImportMacroModel.rowCount() + mnsBackend.pValidImportMacroModel.rowCount()
                   + mnsBackend.pInValidImportMacroModel.rowCount() > 0 }, 10000)
    }

    function test_importWindowWithAllThreeLists() {
        mnsTest.setMacros(["Farm", "Daily", "+Folder"])
        // The import writes the list at once, merged with the file: the file holds this list.
        verify(mnsTest.writeMetadata())
        listed(["Farm", "daily", "Fresh"], ["broken"])
        var win = shown(iImport.createObject(null))
        compare(win.pChecked, 3)
        verify(find(win, "importButton").enabled)
        var first = find(win, "renameRow0")
        verify(!findChild(first, "renameField").visible)
        mouseClick(findChild(first, "renameRadio"))
        verify(findChild(first, "renameField").visible)
        compare(findChild(first, "renameField").text, "Farm (1)")
        verify(!findChild(first, "renameError").visible)
        picture(win, "mns_import")

        // Both clashing rows renamed to one name: both show the error and Import stays off.
        var second = find(win, "renameRow1")
        mouseClick(findChild(second, "renameRadio"))
        for (var row of [first, second]) {
            var field = findChild(row, "renameField")
            field.text = "Twin"
            field.textEdited()
        }
        verify(findChild(first, "renameError").visible && findChild(second, "renameError").visible)
        compare(findChild(first, "renameError").text, "A macro with same name already exists")
        verify(!find(win, "importButton").enabled)
        picture(win, "mns_import_clash")
        // Replace ignores the typed name.
        mouseClick(findChild(second, "replaceRadio"))
        verify(!findChild(first, "renameError").visible)
        verify(find(win, "importButton").enabled)

        // Unchecking every row turns Import off.
        mouseClick(find(win, "importSelectAll"))
        compare(win.pChecked, 0)
        verify(!find(win, "importButton").enabled)
        mouseClick(find(win, "importSelectAll"))
        compare(win.pChecked, 3)
        mouseClick(find(win, "importButton"))
        // "Farm" imported as "Twin", "daily" in place of "Daily", "Fresh" as it is; the lists emptied.
        compare(mnsBackend.getMacrosListModel(), ["Farm", "Twin", "daily", "Fresh"])
        compare(mnsBackend.pRenameImportMacroModel.rowCount(), 0)
    }

    function test_onlyUnreadableFilesLeaveNothingToChoose() {
        mnsTest.setMacros(["A"])
        listed([], ["broken"])
        var win = shown(iImport.createObject(null))
        verify(find(win, "incompatibleHeading").visible)
        verify(!find(win, "importSelectAll").enabled)
        verify(!find(win, "importButton").enabled)
        mouseClick(find(win, "importClose"))
        compare(mnsBackend.pInValidImportMacroModel.rowCount(), 0)
    }

    function test_exportKeepsTheOrderOfChoosing() {
        mnsTest.setMacros(["A", "+Folder", "B", "C"])
        var win = shown(iExport.createObject(null))
        var list = find(win, "exportList")
        compare(list.count, 3)
        verify(!find(win, "exportButton").enabled)
        picture(win, "mns_export")
        win.fToggle(2)
        win.fToggle(0)
        compare(win.pChosen, ["C", "A"])
        verify(find(win, "exportButton").enabled)
        win.fToggle(2)
        win.fToggle(0)
        verify(!find(win, "exportButton").enabled)
        mouseClick(find(win, "exportSelectAll"))
        compare(win.pChosen, ["A", "B", "C"])
        win.fToggle(1)
        verify(!find(win, "exportSelectAll").checked)
        var folder = mnsTest.tempFolder()
        win.fExportTo("file://" + folder)
        verify(mnsTest.fileExists(folder + "/A.json") && mnsTest.fileExists(folder + "/C.json"))
        verify(!mnsTest.fileExists(folder + "/B.json"))
    }
}
