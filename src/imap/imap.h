// Input mapping runtime: turns host input into guest input through the controls of the active key
// map. For now the module only starts; the runtime core, controls and languages join it later.
#pragma once

// Starts the input mapping runtime; 0 or an error.
int imapInit();
