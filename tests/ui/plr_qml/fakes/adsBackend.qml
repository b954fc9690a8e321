// The ads backend for tests: no ad slot offered, as the player's own first form.
import QtQuick 2.15

QtObject {
    property bool pEditorWindowVisible: false
    // How often the ad was closed.
    property int adCloses: 0
    function onAdClose() { adCloses += 1 }
}
