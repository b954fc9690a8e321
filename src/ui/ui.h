// UI framework: the process-wide QML engine and the Qt message routing. The theme, fonts, reusable
// QML types, dialogs and the host input path join this module later.
#pragma once

class QQmlEngine;

// On the main thread, once, after the application object exists: routes Qt's messages into the log
// and creates the QML engine. 0 or an error.
int uiInit();
// The process-wide QML engine; null before uiInit.
QQmlEngine* uiGetQmlEngine();
