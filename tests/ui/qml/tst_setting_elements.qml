import QtQuick 2.15
import QtTest 1.15
import SettingElementModel 1.0
import SettingElementModelList 1.0

Item {
    SettingElementModelList {
        id: iTabs
        SettingElementModel { pButtonId: "display"; pButtonText: "Display" }
        SettingElementModel { pButtonId: "graphics"; pButtonText: "Graphics"; pComponentArgs: { "pLevel": 2 } }
        SettingElementModel { pButtonId: "about"; pShowRedDot: true }
    }
    SettingElementModel { id: iFresh }
    SettingElementModel { id: iUntouched }
    SignalSpy { id: iTextSpy; target: iFresh; signalName: "buttonTextChanged" }
    SignalSpy { id: iDotSpy; target: iFresh; signalName: "showRedDotChanged" }

    TestCase {
        name: "SettingElements"

        function test_declaredElementsKeepTheirOrder() {
            compare(iTabs.pSettingElements.length, 3)
            var ids = []
            for (var i = 0; i < iTabs.pSettingElements.length; ++i) ids.push(iTabs.pSettingElements[i].pButtonId)
            compare(ids, ["display", "graphics", "about"])
            compare(uiTest.settingElementIds(iTabs), ["display", "graphics", "about"])
            compare(iTabs.pSettingElements[1].pComponentArgs.pLevel, 2)
            compare(iTabs.pSettingElements[2].pShowRedDot, true)
        }

        function test_newElementStartsEmptyWithStringArgs() {
            compare(typeof iUntouched.pComponentArgs, "string")
            compare(iUntouched.pComponentArgs, "")
            verify(iUntouched.pComponentArgs !== null)
            compare(iUntouched.pComponentObj, null)
            compare(iUntouched.pButtonId, "")
            compare(iUntouched.pShowRedDot, false)
        }

        function test_equalWritesEmitEachTime() {
            iTextSpy.clear(); iDotSpy.clear()
            iFresh.pButtonText = "Same"
            iFresh.pButtonText = "Same"
            iFresh.pShowRedDot = false
            iFresh.pShowRedDot = false
            compare(iTextSpy.count, 2)
            compare(iDotSpy.count, 2)
            iFresh.pComponentObj = iTabs
            compare(iFresh.pComponentObj, iTabs)
        }
    }
}
