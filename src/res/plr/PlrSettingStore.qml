// Stores a setting that a click or an event of the player's windows changes and commits that key alone:
// what the user has changed and not saved yet in the settings window stays pending, for its own
// "Save changes" or discard.
import QtQuick 2.15

QtObject {
    // setter: the uiBackend setter's name ("confSetBool", "confSetInstanceI32", ...).
    function fStore(setter, key, value) {
        uiBackend[setter](key, value)
        if (setter.indexOf("Instance") >= 0)
            uiBackend.confCommitInstanceKeys([key])
        else
            uiBackend.confCommitKeys([key])
    }
}
