import QtQml 2.15
import Qt.labs.platform 1.1 as Platform
import UiFolderDialog 1.0

// The side bar's file pickers: the custom media folder and the APK to install. Made by the side bar the
// first time one of them opens.
QtObject {
    id: iDialogs
    property var pParentWindow: null
    signal mediaFolderChosen(string folder)
    signal apkChosen(string path)

    property QtObject pFolderDialog: UiFolderDialog {
        title: qsTr("Choose custom")
        parentWindow: iDialogs.pParentWindow
        currentFolder: Platform.StandardPaths.writableLocation(Platform.StandardPaths.PicturesLocation)
        onAccepted: iDialogs.mediaFolderChosen(decodeURIComponent(String(folder).replace(/^file:\/\//, "")))
    }

    property QtObject pApkDialog: Platform.FileDialog {
        title: qsTr("Install APK")
        nameFilters: [qsTr("APK files (*.apk)")]
        onAccepted: iDialogs.apkChosen(decodeURIComponent(String(file).replace(/^file:\/\//, "")))
    }
}
