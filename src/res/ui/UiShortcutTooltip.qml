// The tooltip of elements with a keyboard shortcut: the text, then one line per shortcutMap entry
// ({text, value}): the entry's text and, when the configured combination of "lkv.shortcut." + value
// has a display form, that form in parentheses. Empty lines are left out. At most 250 wide.
import QtQuick 2.15

UiToolTip {
    id: iShortcutTip

    // The display form of the shortcut named `name`; "" when there is none or no player backend.
    function fDisplayCombo(name) {
        if (name === undefined || name === "" || typeof plrBackend === "undefined" || !plrBackend
                || typeof uiBackend === "undefined" || !uiBackend)
            return ""
        return plrBackend.getDisplayComboFromNameCombo(uiBackend.confGetString("lkv.shortcut." + name))
    }

    function fComposeLines() {
        var lines = []
        if (toolTipText !== "")
            lines.push(toolTipText)
        for (var i = 0; i < shortcutMap.length; ++i) {
            var entry = shortcutMap[i]
            var line = entry.text !== undefined ? String(entry.text) : ""
            var combo = fDisplayCombo(entry.value)
            // The combination stays on one line: a line too wide breaks before it, never inside it.
            if (combo !== "")
                line += (line !== "" ? " " : "") + "(" + combo.replace(/ /g, "\u00a0") + ")"
            if (line !== "")
                lines.push(line)
        }
        return lines.join("\n")
    }

    pMaximumWidth: 250
    pShownText: fComposeLines()
}
