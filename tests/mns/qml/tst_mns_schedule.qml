import QtQuick 2.15
import QtQuick.Window 2.15
import QtTest 1.15
import "qrc:/"

// The schedule editor's arithmetic through its own fields (12-hour time, date text, repeat period)
// against the local time JavaScript gives, times typed into the boxes, what Schedule and Update do to
// the list, a date the system cannot convert, a once-only start that has passed, and pictures of the scheduler with rows and empty, the editor in both modes and the
// repeat pop-up.
TestCase {
    id: iCase
    name: "MnsSchedule"
    when: windowShown
    width: 200
    height: 100

    readonly property var pModel: mnsBackend.pMacroScheduleListModel
    readonly property real kMinute: 60 * 1000
    readonly property real kDay: 24 * 60 * kMinute

    Component { id: iEditorComponent; MnsCreateMacroScheduleWindow {} }
    Component { id: iSchedulerComponent; MnsMacroSchedulerWindow {} }

    function initTestCase() {
        mnsTest.addMacro("Farm gold")
        mnsTest.addMacro("Daily login")
    }
    function cleanup() {
        mnsTest.clearSchedules()
    }
    function editor(props) {
        var w = iEditorComponent.createObject(null, props || {})
        verify(w, "the editor")
        return w
    }
    function shown(w) {
        w.show()
        tryVerify(function() { return w.visible }, 5000)
        waitForRendering(w.contentItem)
        return w
    }
    function snap(w, name) {
        verify(mnsTest.saveScreenshot(w, name) !== "", name)
    }

    function test_start_time_data() {
        return [
            { tag: "12 AM is hour 0", hours: 12, minutes: 5, amPm: "AM", hour24: 0 },
            { tag: "12 PM is hour 12", hours: 12, minutes: 0, amPm: "PM", hour24: 12 },
            { tag: "1 AM", hours: 1, minutes: 59, amPm: "AM", hour24: 1 },
            { tag: "11 PM", hours: 11, minutes: 30, amPm: "PM", hour24: 23 }
        ]
    }
    function test_start_time(d) {
        var w = editor()
        w.pDate = "03/15/2027"
        w.pHours = d.hours
        w.pMinutes = d.minutes
        w.pAmPm = d.amPm
        compare(w.fStartTime(), new Date(2027, 2, 15, d.hour24, d.minutes, 0).getTime())
        w.destroy()
    }

    function test_repeat_time_data() {
        return [
            { tag: "off", on: false, days: 3, hours: 2, minutes: 1, ms: 0 },
            { tag: "0/0/0 runs once", on: true, days: 0, hours: 0, minutes: 0, ms: 0 },
            { tag: "shortest", on: true, days: 0, hours: 0, minutes: 1, ms: 60000 },
            { tag: "longest", on: true, days: 99, hours: 23, minutes: 59, ms: 100 * 86400000 - 60000 }
        ]
    }
    function test_repeat_time(d) {
        var w = editor()
        w.pRepeat = d.on
        w.pRepeatDays = d.days
        w.pRepeatHours = d.hours
        w.pRepeatMinutes = d.minutes
        compare(w.fRepeatTime(), d.ms)
        w.destroy()
    }

    // Create mode needs a macro and a date; Schedule adds the row and closes.
    function test_schedule_creates_a_row() {
        var w = shown(editor())
        var button = findChild(w.contentItem, "acceptButton")
        verify(!button.enabled)
        compare(button.opacity, 0.4)
        w.pDate = "12/24/2027"
        verify(!button.enabled, "no macro chosen")
        w.pMacroName = "Farm gold"
        verify(button.enabled)
        w.pHours = 7
        w.pMinutes = 45
        w.pAmPm = "PM"
        w.pRepeat = true
        w.pRepeatHours = 6
        mouseClick(button)
        compare(pModel.pCount, 1)
        var index = pModel.index(0, 0)
        compare(pModel.data(index, 2), "Farm gold")
        compare(pModel.data(index, 3), new Date(2027, 11, 24, 19, 45).getTime())
        compare(pModel.data(index, 5), 6 * 60 * kMinute)
        verify(pModel.data(index, 0), "a new row")
        tryVerify(function() { return !w.visible }, 5000)
    }

    // Update mode starts from the schedule's times and keeps its id and name.
    function test_update_keeps_the_schedule() {
        pModel.createScheduleMacro("Daily login", new Date(2027, 5, 1, 0, 10).getTime(), 2 * kDay + 3 * 60 * kMinute + 4 * kMinute)
        var id = pModel.data(pModel.index(0, 0), 1)
        var w = editor({ pIsUpdateMacroSchedule: true, pScheduleMacroId: id, pScheduleMacroDate: new Date(2027, 5, 1, 0, 10),
                         pScheduleMacroRepeatTime: pModel.data(pModel.index(0, 0), 5) })
        compare(w.pDate, "06/01/2027")
        compare([w.pHours, w.pMinutes, w.pAmPm], [12, 10, "AM"])
        compare([w.pRepeat, w.pRepeatDays, w.pRepeatHours, w.pRepeatMinutes], [true, 2, 3, 4])
        w.pAmPm = "PM"
        w.pRepeat = false
        verify(w.fAccept())
        compare(pModel.pCount, 1)
        compare(pModel.data(pModel.index(0, 0), 1), id)
        compare(pModel.data(pModel.index(0, 0), 2), "Daily login")
        compare(pModel.data(pModel.index(0, 0), 3), new Date(2027, 5, 1, 12, 10).getTime())
        compare(pModel.data(pModel.index(0, 0), 5), 0)
        verify(!pModel.data(pModel.index(0, 0), 0), "an edited row is not new")
    }

    // A date the system cannot convert is refused: no row, the window stays and says so.
    function test_unconvertible_date_is_refused() {
        var w = shown(editor({ pMacroName: "Farm gold" }))
        w.pDate = "01/01/2000000000"
        verify(!w.fAccept())
        compare(pModel.pCount, 0)
        verify(w.visible)
        verify(findChild(w.contentItem, "badDate").visible)
        w.close()
    }

    // Times typed into the boxes, a leading zero on the way included; what is none of the box's entries
    // leaves the time as it was.
    function test_typed_time_data() {
        return [
            { tag: "minute 0 then 2", box: "minuteCombo", keys: [Qt.Key_0, Qt.Key_2], hours: 12, minutes: 2 },
            { tag: "minute 45", box: "minuteCombo", keys: [Qt.Key_4, Qt.Key_5], hours: 12, minutes: 45 },
            { tag: "hour 0 then 7", box: "hourCombo", keys: [Qt.Key_0, Qt.Key_7], hours: 7, minutes: 30 },
            { tag: "hour 0 refused", box: "hourCombo", keys: [Qt.Key_0], hours: 12, minutes: 30 }
        ]
    }
    function test_typed_time(d) {
        var w = shown(editor({ pScheduleMacroDate: new Date(2027, 2, 15, 0, 30) }))
        var box = findChild(w.contentItem, d.box)
        box.contentItem.forceActiveFocus()
        box.contentItem.selectAll()
        for (var i = 0; i < d.keys.length; ++i)
            keyClick(d.keys[i])
        keyClick(Qt.Key_Return)
        compare([w.pHours, w.pMinutes], [d.hours, d.minutes])
        compare(box.editText, "" + (d.box === "hourCombo" ? d.hours : d.minutes))
        w.close()
    }

    // A start that has passed is refused for a schedule that runs once (it would never play), with a
    // word; repeating, it is taken (its next occurrence plays).
    function test_past_start_of_a_once_only_schedule_is_refused() {
        var w = shown(editor({ pMacroName: "Farm gold" }))
        var yesterday = new Date(Date.now() - kDay)
        w.pDate = Qt.formatDate(yesterday, "MM/dd/yyyy")
        mouseClick(findChild(w.contentItem, "acceptButton"))
        compare(pModel.pCount, 0)
        verify(w.visible)
        var word = findChild(w.contentItem, "pastStart")
        verify(word.visible)
        // The window grows by the word's height: the picture once it has.
        tryVerify(function() { return w.height >= w.contentItem.childrenRect.height }, 5000)
        waitForRendering(w.contentItem)
        snap(w, "mns_schedule_past_start")
        w.pRepeat = true
        w.pRepeatDays = 1
        verify(!word.visible, "the word goes with the times it was for")
        verify(w.fAccept())
        compare(pModel.pCount, 1)
    }

    function test_pictures() {
        var s = shown(iSchedulerComponent.createObject(null))
        verify(findChild(s.contentItem, "emptyView").visible)
        snap(s, "mns_scheduler_empty")

        var now = Date.now()
        pModel.createScheduleMacro("Farm gold", now + 2 * 60 * kMinute, kDay + 2 * 60 * kMinute + 30 * kMinute)
        pModel.createScheduleMacro("Daily login", now - 60 * kMinute, 0)
        pModel.createScheduleMacro("A macro with a name longer than its column", now + kDay, 0)
        tryVerify(function() { return findChild(s.contentItem, "scheduleRow2") !== null }, 5000)
        // Sorted by next play time: the passed once-only schedule first, faded.
        compare(findChild(s.contentItem, "scheduleRow0").opacity, 0.4)
        compare(findChild(s.contentItem, "scheduleRow1").opacity, 1.0)
        waitForRendering(s.contentItem)
        snap(s, "mns_scheduler_rows")

        var repeat = findChild(findChild(s.contentItem, "scheduleRow1"), "repeatImage")
        mouseMove(repeat, 6, 6)
        tryVerify(function() { return s.pRepeatPopup !== null && s.pRepeatPopup.visible }, 5000)
        waitForRendering(s.pRepeatPopup.contentItem)
        snap(s.pRepeatPopup, "mns_scheduler_repeat_popup")
        s.pRepeatPopup.close()

        var create = shown(s.fOpenEditor(false))
        snap(create, "mns_editor_create")
        create.close()
        var update = shown(s.fOpenEditor(true, pModel.data(pModel.index(0, 0), 1), new Date(now + 2 * 60 * kMinute),
                                          kDay + 2 * 60 * kMinute + 30 * kMinute))
        snap(update, "mns_editor_update")
        update.close()
        s.close()
    }
}
