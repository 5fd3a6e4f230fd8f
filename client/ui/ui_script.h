// The widgets as cards see them: the constructors UI._Board, UI._Button,
// UI._Group, UI._Label and UI._List and the docking constants.
#pragma once

class ScriptEnvironment;

// Publishes the constructors (read-only properties of `UI`, which is created
// when missing) and UI.DOCKING_TOP/LEFT/RIGHT/BOTTOM into the environment.
void PublishWidgets(ScriptEnvironment& environment);
