// The ads backend for tests: no banner shown.
import QtQuick 2.15

QtObject {
    property bool leftAdVisible: false
    property bool rightAdVisible: false
    property bool topAdVisible: false
    property bool bottomAdVisible: false
    property real leftAdRatio: 0.256
    property real rightAdRatio: 0.256
    property real topAdRatio: 728 / 115
    property real bottomAdRatio: 728 / 115
    property int horizontalAdOffset: 8
    property int verticalAdOffset: 8
    property bool editorWindowVisible: false
    property bool currentBannerAdVisibile: false
    // How often the ad was closed.
    property int adCloses: 0
    function onAdClose() { adCloses += 1 }
    function onAdResize() {}
    function onAdHide() {}
    function onAdUnhide() {}
}
