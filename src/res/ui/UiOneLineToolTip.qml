// A tooltip window whose text stays on one line, however long: for a text that reads badly broken,
// such as a date and time (UiToolTip.uiFilePath: "qrc:/UiOneLineToolTip.qml").
UiToolTip {
    pDisableWrapping: true
}
