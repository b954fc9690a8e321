// Stores a setting that a click or an event of the player's windows changes and commits that key alone:
// what the user has changed and not saved yet in the settings window stays pending, for its own
// "Save changes" or discard.
import QtQuick 2.15

QtObject {
    // A commit failed: the change stays pending in the configuration, and the window that holds this
    // store tells the user.
    signal notSaved(string key)
    readonly property string pNotSavedText: qsTr("The setting could not be saved.")

    // setter: the uiBackend setter's name ("confSetBool", "confSetInstanceI32", ...). Whether the key
    // was written.
    function fStore(setter, key, value) {
        uiBackend[setter](key, value)
        var saved = setter.indexOf("Instance") >= 0 ? uiBackend.confCommitInstanceKeys([key])
                                                    : uiBackend.confCommitKeys([key])
        if (!saved)
            notSaved(key)
        return saved
    }
}
