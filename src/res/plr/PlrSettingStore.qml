// Stores a setting that a click or an event of the player's windows changes and commits it on its own.
// While the user has unsaved changes in the settings window the value stays pending with them, so the
// commit never saves theirs unasked (the settings window's "Save changes" takes it along).
import QtQuick 2.15

QtObject {
    // setter: the uiBackend setter's name ("confSetBool", "confSetInstanceI32", ...).
    function fStore(setter, key, value) {
        var othersPending = uiBackend.confIsModified()
        uiBackend[setter](key, value)
        if (othersPending)
            console.debug(key + " kept with the settings not saved yet")
        else
            uiBackend.confCommit()
    }
}
