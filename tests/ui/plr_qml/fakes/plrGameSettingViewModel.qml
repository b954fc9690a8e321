// The game-settings list for tests: the rows of the installed-apps cache `apps` (iconFileName,
// appLabel, isFullScreen, appPkg), filled and emptied by the fake backend's slots.
import QtQuick 2.15

ListModel {
    property var apps: []

    function fFill() {
        clear()
        for (var i = 0; i < apps.length; ++i)
            append({ iconFileName: apps[i].iconFileName || "", appLabel: apps[i].appLabel,
                     isFullScreen: apps[i].isFullScreen, appPkg: apps[i].appPkg })
    }
    // The rows' switches written back into `apps`, as the cache save does.
    function fSave() {
        for (var i = 0; i < count; ++i)
            for (var k = 0; k < apps.length; ++k)
                if (apps[k].appPkg === get(i).appPkg)
                    apps[k].isFullScreen = get(i).isFullScreen
    }
}
