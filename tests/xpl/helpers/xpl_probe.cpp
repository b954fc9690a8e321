// A library the base-layer tests load by its "X.dll" name.
extern "C" __attribute__((visibility("default"))) int xplProbeAnswer() { return 42; }
